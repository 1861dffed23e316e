// SPDX-License-Identifier: Apache-2.0
// Page cache list: walking, appending and deleting, driven as scripts of operations.
#include "filter/pages/cachelist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

// When set, the next nothrow allocation fails (this reaches the out-of-memory path of append).
static std::atomic<bool> failNextNothrowAllocation{false};

// Replaces the nothrow form of operator new for the whole test program, so code under test that
// uses new (std::nothrow) lands here. The exchange reads and clears the flag in one step: one
// store makes exactly one allocation fail, and the next succeeds again.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (failNextNothrowAllocation.exchange(false, std::memory_order_acq_rel)) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    // The function is noexcept, so a std::bad_alloc leaving it would end the program; callers of
    // the nothrow form expect null instead.
    return nullptr;
  }
}

namespace {

enum class Op { Append, AppendOutOfMemory, ReadFirst, ReadNext, Delete };

// One operation with the complete state expected after it. For reads that must fail and for
// deletes, item is 0 and is not compared.
struct Step {
  Op op;
  char item;          // appended, or expected from a successful read
  int result;         // expected result code
  const char* after;  // expected items from head to tail afterwards
  char cursor;        // expected cursor item afterwards, 0 for none
};

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct Script {
  const char* name;
  const char* initial;  // appended before the steps
  std::vector<Step> steps;
};

// The items from head to tail along the next links, checked against the prev links.
std::string contents(const ListHandle* list) {
  std::string forward;
  for (const ListNode* node = list->head; node != nullptr; node = node->next) {
    forward += static_cast<char>(node->item[0]);
  }
  std::string backward;
  for (const ListNode* node = list->tail; node != nullptr; node = node->prev) {
    // Inserting at the front turns the walk from tail to head back into head-to-tail order, so
    // both strings match when the links mirror each other.
    backward.insert(backward.begin(), static_cast<char>(node->item[0]));
  }
  // An ASSERT would not compile in a function that returns a value, so a mismatch is recorded and
  // the forward order is still returned.
  EXPECT_EQ(forward, backward) << "next and prev links disagree";
  return forward;
}

char cursorItem(const ListHandle* list) {
  // As 0 stands for no cursor, scripts cannot use an item whose value is 0.
  return list->cursor == nullptr ? 0 : static_cast<char>(list->cursor->item[0]);
}

// Runs one operation and returns its result; a read's item lands in `read`.
int run(ListHandle* list, Op op, char item, char* read) {
  switch (op) {
    case Op::Append:
      return append(list, &item);
    case Op::AppendOutOfMemory:
      // Armed directly before the call so that append's own allocation consumes it. Were the flag
      // left set, a later, unrelated nothrow allocation would fail instead.
      failNextNothrowAllocation.store(true, std::memory_order_release);
      return append(list, &item);
    case Op::ReadFirst:
      return read_first(list, read);
    case Op::ReadNext:
      return read_next(list, read);
    case Op::Delete:
      return _delete(list);
  }
  return -1;
}

// The scripts expect a delete to move the cursor back one item, so that read_next gives the item
// after the deleted one: in XYZ with the cursor at Y, the delete leaves XZ with the cursor at X,
// and the next read gives Z. Deleting the head leaves no cursor, so a second delete gives
// LIST_NO_CURRENT_ITEM and read_next starts at the new head.
const Script kScripts[] = {
    {"EmptyList",
     "",
     {{Op::ReadFirst, 0, LIST_EMPTY, "", 0},
      {Op::ReadNext, 0, LIST_EMPTY, "", 0},
      {Op::Delete, 0, LIST_NO_CURRENT_ITEM, "", 0}}},
    {"WalkToTheEndAndStay",
     "XYZ",
     {{Op::ReadFirst, 'X', LIST_OK, "XYZ", 'X'},
      {Op::ReadNext, 'Y', LIST_OK, "XYZ", 'Y'},
      {Op::ReadNext, 'Z', LIST_OK, "XYZ", 'Z'},
      {Op::ReadNext, 0, LIST_NO_MORE_ITEMS, "XYZ", 'Z'},
      {Op::ReadNext, 0, LIST_NO_MORE_ITEMS, "XYZ", 'Z'},
      {Op::ReadFirst, 'X', LIST_OK, "XYZ", 'X'}}},
    {"ReadNextOnAnUnreadListStartsAtTheHead",
     "XYZ",
     {{Op::ReadNext, 'X', LIST_OK, "XYZ", 'X'}, {Op::ReadNext, 'Y', LIST_OK, "XYZ", 'Y'}}},
    {"DeleteBeforeAnyRead", "XYZ", {{Op::Delete, 0, LIST_NO_CURRENT_ITEM, "XYZ", 0}}},
    {"DeleteTheHead",
     "XYZ",
     {{Op::ReadFirst, 'X', LIST_OK, "XYZ", 'X'},
      {Op::Delete, 0, LIST_OK, "YZ", 0},
      {Op::Delete, 0, LIST_NO_CURRENT_ITEM, "YZ", 0},
      {Op::ReadNext, 'Y', LIST_OK, "YZ", 'Y'}}},
    {"DeleteInTheMiddleContinuesWithTheNext",
     "XYZ",
     {{Op::ReadFirst, 'X', LIST_OK, "XYZ", 'X'},
      {Op::ReadNext, 'Y', LIST_OK, "XYZ", 'Y'},
      {Op::Delete, 0, LIST_OK, "XZ", 'X'},
      {Op::ReadNext, 'Z', LIST_OK, "XZ", 'Z'}}},
    {"DeleteTheTail",
     "XYZ",
     {{Op::ReadFirst, 'X', LIST_OK, "XYZ", 'X'},
      {Op::ReadNext, 'Y', LIST_OK, "XYZ", 'Y'},
      {Op::ReadNext, 'Z', LIST_OK, "XYZ", 'Z'},
      {Op::Delete, 0, LIST_OK, "XY", 'Y'},
      {Op::ReadNext, 0, LIST_NO_MORE_ITEMS, "XY", 'Y'},
      {Op::Append, 'W', LIST_OK, "XYW", 'Y'},
      {Op::ReadNext, 'W', LIST_OK, "XYW", 'W'}}},
    {"DeleteEveryItemWhileWalking",
     "XY",
     {{Op::ReadNext, 'X', LIST_OK, "XY", 'X'},
      {Op::Delete, 0, LIST_OK, "Y", 0},
      {Op::ReadNext, 'Y', LIST_OK, "Y", 'Y'},
      {Op::Delete, 0, LIST_OK, "", 0},
      {Op::ReadNext, 0, LIST_EMPTY, "", 0},
      {Op::Append, 'V', LIST_OK, "V", 0},
      {Op::ReadFirst, 'V', LIST_OK, "V", 'V'}}},
    {"AppendLeavesTheCursorAlone",
     "X",
     {{Op::ReadFirst, 'X', LIST_OK, "X", 'X'},
      {Op::Append, 'Y', LIST_OK, "XY", 'X'},
      {Op::ReadNext, 'Y', LIST_OK, "XY", 'Y'}}},
    {"AppendWithoutMemoryChangesNothing",
     "XY",
     {{Op::ReadFirst, 'X', LIST_OK, "XY", 'X'},
      {Op::AppendOutOfMemory, 'Z', LIST_NO_MEMORY, "XY", 'X'},
      {Op::ReadNext, 'Y', LIST_OK, "XY", 'Y'},
      {Op::ReadNext, 0, LIST_NO_MORE_ITEMS, "XY", 'Y'},
      {Op::Append, 'Z', LIST_OK, "XYZ", 'Y'}}},
};

class CacheListScript : public testing::TestWithParam<Script> {};

// Compares result, item, links, count and cursor after each step. These are expectations, not
// assertions, so later steps still run after a mismatch and the list is still deleted.
TEST_P(CacheListScript, StepsGiveTheExpectedResults) {
  const Script& script = GetParam();
  // Items of one byte let a script write the whole list as a string.
  ListHandle* list = new_list(1);
  ASSERT_NE(list, nullptr);
  for (const char* c = script.initial; *c != 0; ++c) ASSERT_EQ(append(list, c), LIST_OK);
  int index = 0;
  for (const Step& step : script.steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    // Starts at 0 for each step, so a read that reports success without storing anything cannot
    // pass on the item of an earlier step.
    char read = 0;
    EXPECT_EQ(run(list, step.op, step.item, &read), step.result);
    // For an append, step.item is the input and read stays 0, so only successful reads are
    // compared.
    if (step.result == LIST_OK && (step.op == Op::ReadFirst || step.op == Op::ReadNext)) {
      EXPECT_EQ(read, step.item);
    }
    EXPECT_EQ(contents(list), step.after);
    // The count is kept apart from the links and could drift from them; after "XZ" it must be 2.
    EXPECT_EQ(list->count, static_cast<int32_t>(std::string(step.after).size()));
    EXPECT_EQ(cursorItem(list), step.cursor);
  }
  EXPECT_EQ(delete_list(list), LIST_OK);
}

INSTANTIATE_TEST_SUITE_P(Scripts, CacheListScript, testing::ValuesIn(kScripts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CacheList, NewListNeedsAPositiveItemSize) {
  EXPECT_EQ(new_list(0), nullptr);
  EXPECT_EQ(new_list(-4), nullptr);
  ListHandle* list = new_list(1);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, 0);
  EXPECT_EQ(list->head, nullptr);
  EXPECT_EQ(list->tail, nullptr);
  EXPECT_EQ(list->cursor, nullptr);
  // cursorValid is a field of its own beside the cursor: 0 here, and 1 once a read has succeeded,
  // as the wrong-tag test checks.
  EXPECT_EQ(list->cursorValid, 0);
  EXPECT_EQ(list->tag, LIST_TAG);
  EXPECT_EQ(delete_list(list), LIST_OK);
}

TEST(CacheList, ItemsAreCopiedByValue) {
  struct Item {
    int id;
    double weight;
    void* block;
  };
  ListHandle* list = new_list(sizeof(Item));
  ASSERT_NE(list, nullptr);
  // The block pointer is only compared, never followed; it shows that a pointer member comes back
  // unchanged.
  Item in{7, 2.5, &in};
  ASSERT_EQ(append(list, &in), LIST_OK);
  in.id = 8;  // the list keeps its own copy
  Item out{};
  ASSERT_EQ(read_first(list, &out), LIST_OK);
  EXPECT_EQ(out.id, 7);
  EXPECT_EQ(out.weight, 2.5);
  EXPECT_EQ(out.block, &in);
  EXPECT_EQ(delete_list(list), LIST_OK);
}

TEST(CacheList, AWrongTagIsRefusedByEveryOperationAndChangesNothing) {
  ListHandle* list = new_list(1);
  ASSERT_NE(list, nullptr);
  for (char c : std::string("XYZ")) ASSERT_EQ(append(list, &c), LIST_OK);
  char read = 0;
  // Puts the cursor on X first, so the checks at the end can tell whether a refused call moved it.
  ASSERT_EQ(read_next(list, &read), LIST_OK);
  list->tag = LIST_TAG + 1;
  char item = 'W';
  EXPECT_EQ(append(list, &item), LIST_BAD_TAG);
  EXPECT_EQ(read_first(list, &read), LIST_BAD_TAG);
  EXPECT_EQ(read_next(list, &read), LIST_BAD_TAG);
  EXPECT_EQ(_delete(list), LIST_BAD_TAG);
  EXPECT_EQ(delete_list(list), LIST_BAD_TAG);
  // Still the X of the earlier read: the refused reads must leave the caller's buffer alone.
  EXPECT_EQ(read, 'X');
  // The tag has to be restored before the end, because delete_list refuses the list without it and
  // the nodes would leak.
  list->tag = LIST_TAG;
  EXPECT_EQ(contents(list), "XYZ");
  EXPECT_EQ(list->count, 3);
  EXPECT_EQ(cursorItem(list), 'X');
  EXPECT_EQ(list->cursorValid, 1);
  EXPECT_EQ(delete_list(list), LIST_OK);
}

TEST(CacheList, AMissingHandleIsRefused) {
  char item = 'X';
  EXPECT_EQ(append(nullptr, &item), LIST_BAD_TAG);
  EXPECT_EQ(read_first(nullptr, &item), LIST_BAD_TAG);
  EXPECT_EQ(read_next(nullptr, &item), LIST_BAD_TAG);
  EXPECT_EQ(_delete(nullptr), LIST_BAD_TAG);
  EXPECT_EQ(delete_list(nullptr), LIST_BAD_TAG);
}

}  // namespace
