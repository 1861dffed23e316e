// SPDX-License-Identifier: Apache-2.0
// A doubly linked list of fixed-size items copied in and out by value, with one cursor that walks
// it from head to tail. The page caches keep the band blocks of a page in such lists.
#pragma once

#include <cstdint>

// One node; its item bytes live in the same allocation, right behind the node record.
struct ListNode {
  ListNode* next;
  ListNode* prev;
  unsigned char* item;  // itemSize bytes
};

// One list. Every operation checks `tag` first and refuses a handle that does not carry LIST_TAG.
struct ListHandle {
  ListNode* head;
  ListNode* tail;
  ListNode* cursor;
  uint64_t tag;
  int32_t itemSize;
  int32_t count;
  int32_t cursorValid;  // 1 after a successful read, 0 at creation and after a deletion
};

// Marks a live handle ("TSIL" in memory on a little-endian host).
constexpr uint64_t LIST_TAG = 0x4C495354;

// Results of the list operations.
enum : int {
  LIST_OK = 0,
  LIST_EMPTY = 1,
  LIST_NO_MORE_ITEMS = 2,
  LIST_BAD_TAG = 3,
  LIST_NO_CURRENT_ITEM = 4,
  LIST_NO_MEMORY = 5,  // append could not allocate a node; the list is unchanged
};

// A new empty list of items of `itemSize` bytes; null when itemSize is below 1 or memory is short.
ListHandle* new_list(int32_t itemSize);
// Frees every node and the handle.
int delete_list(ListHandle* list);
// Copies itemSize bytes from `item` into a new node at the tail; the cursor stays where it is.
int append(ListHandle* list, const void* item);
// Moves the cursor to the head and copies its item to `item`.
int read_first(ListHandle* list, void* item);
// Moves the cursor on (to the head when there is none) and copies its item to `item`.
int read_next(ListHandle* list, void* item);
// Removes the cursor's node; the cursor goes back to the previous node, so read_next continues.
int _delete(ListHandle* list);
