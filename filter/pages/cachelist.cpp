// SPDX-License-Identifier: Apache-2.0
// Page cache list: one allocation per node, holding the links and a copy of the item.
#include "filter/pages/cachelist.h"

#include <cstring>
#include <new>

namespace {

// True for a handle that can be worked on.
bool isValid(const ListHandle* list) {
  return list != nullptr && list->tag == LIST_TAG;
}

// Copies the cursor's item out and marks the cursor as read.
void readCursor(ListHandle* list, void* item) {
  std::memcpy(item, list->cursor->item, static_cast<size_t>(list->itemSize));
  list->cursorValid = 1;
}

}  // namespace

ListHandle* new_list(int32_t itemSize) {
  if (itemSize < 1) return nullptr;
  auto* list = new (std::nothrow) ListHandle{};
  if (list == nullptr) return nullptr;
  list->tag = LIST_TAG;
  list->itemSize = itemSize;
  return list;
}

int delete_list(ListHandle* list) {
  if (!isValid(list)) return LIST_BAD_TAG;
  ListNode* node = list->head;
  while (node != nullptr) {
    ListNode* next = node->next;
    ::operator delete(node);
    node = next;
  }
  // A stale pointer to a released handle must not pass the tag check by accident.
  list->tag = 0;
  delete list;
  return LIST_OK;
}

int append(ListHandle* list, const void* item) {
  if (!isValid(list)) return LIST_BAD_TAG;
  void* block =
      ::operator new(sizeof(ListNode) + static_cast<size_t>(list->itemSize), std::nothrow);
  if (block == nullptr) return LIST_NO_MEMORY;
  auto* node = new (block)
      ListNode{nullptr, list->tail, static_cast<unsigned char*>(block) + sizeof(ListNode)};
  std::memcpy(node->item, item, static_cast<size_t>(list->itemSize));
  if (list->tail != nullptr) {
    list->tail->next = node;
  } else {
    list->head = node;
  }
  list->tail = node;
  list->count++;
  return LIST_OK;
}

int read_first(ListHandle* list, void* item) {
  if (!isValid(list)) return LIST_BAD_TAG;
  if (list->head == nullptr) return LIST_EMPTY;
  list->cursor = list->head;
  readCursor(list, item);
  return LIST_OK;
}

int read_next(ListHandle* list, void* item) {
  if (!isValid(list)) return LIST_BAD_TAG;
  if (list->head == nullptr) return LIST_EMPTY;
  if (list->cursor == nullptr) {
    list->cursor = list->head;
  } else if (list->cursor->next == nullptr) {
    return LIST_NO_MORE_ITEMS;
  } else {
    list->cursor = list->cursor->next;
  }
  readCursor(list, item);
  return LIST_OK;
}

int _delete(ListHandle* list) {
  if (!isValid(list)) return LIST_BAD_TAG;
  if (list->cursorValid == 0 || list->cursor == nullptr) return LIST_NO_CURRENT_ITEM;
  ListNode* node = list->cursor;
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    list->head = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    list->tail = node->prev;
  }
  list->cursor = node->prev;
  ::operator delete(node);
  list->count--;
  list->cursorValid = 0;
  return LIST_OK;
}
