// SPDX-License-Identifier: Apache-2.0
#include "app/deviceconnection.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

int deviceConnection(pappl_device_t* device, const char* deviceUri) {
  if (!device || !deviceUri || std::strncmp(deviceUri, "socket://", 9)) return -1;
  char scheme[32], user[256], host[256], resource[256];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, deviceUri, scheme, sizeof scheme, user, sizeof user,
                      host, sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
    return -1;
  if (port <= 0) port = 9100;
  // PAPPL's socket device keeps its connection's descriptor first in its data. It is taken only
  // when it is a TCP connection to the printer's port, so that no other descriptor is touched.
  const void* data = papplDeviceGetData(device);
  if (!data) return -1;
  int fd = -1;
  std::memcpy(&fd, data, sizeof fd);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) || !S_ISSOCK(info.st_mode)) return -1;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length)) return -1;
  int peerPort = -1;
  if (peer.ss_family == AF_INET)
    peerPort = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
  else if (peer.ss_family == AF_INET6)
    peerPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
  return peerPort == port ? fd : -1;
}

long unsentBytes(int connection) {
  int queued = 0;
  return connection >= 0 && ioctl(connection, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

void cutConnection(int connection) {
  if (connection >= 0) shutdown(connection, SHUT_RDWR);
}
