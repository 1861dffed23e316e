// SPDX-License-Identifier: Apache-2.0
// PAPPL 1.3 looks for a job to start without its printer's lock, and the job becomes processing
// only on the thread started for it: two looks at once (a job that ends while a client submits
// another) start the same job twice, and two threads then print it and free it, which ends the
// server. PAPPL starts every job's thread at this function; this definition comes before
// PAPPL's own in the program and lets one thread at a time take a job that is still pending.
#include <dlfcn.h>
#include <pappl/pappl.h>

#include <mutex>
#include <unordered_set>

namespace {

std::mutex mutex;
std::unordered_set<pappl_job_t*> taken;  // the jobs a thread is processing

// True when the calling thread may process `job`: no other thread has it, and it is still
// pending (a thread that comes late finds it processed).
bool take(pappl_job_t* job) {
  std::lock_guard<std::mutex> lock(mutex);
  if (papplJobGetState(job) != IPP_JSTATE_PENDING) return false;
  return taken.insert(job).second;
}

void giveBack(pappl_job_t* job) {
  std::lock_guard<std::mutex> lock(mutex);
  taken.erase(job);
}

}  // namespace

extern "C" void* _papplJobProcess(pappl_job_t* job) {
  using Process = void* (*)(pappl_job_t*);
  static const auto process = reinterpret_cast<Process>(dlsym(RTLD_NEXT, "_papplJobProcess"));
  if (!process || !take(job)) return nullptr;
  void* result = process(job);
  giveBack(job);
  return result;
}
