#pragma once
// Owns the array a call returned: its elements and their count. An index at
// or beyond the count throws "index out of bounds".
#include <cstdint>
#include <vector>

#include "common/base/ClassNoCopy.h"
#include "rpc/RPCException.h"

namespace PalderSoftware::RPCClient {

template <class T>
class TRPCClientArray : private CClassNoCopy {
 public:
  TRPCClientArray() = default;
  const T& operator[](std::uint64_t index) const {
    if (index >= m_items.size()) throw CRPCClientArrayException(0, "index out of bounds");
    return m_items[static_cast<size_t>(index)];
  }
  std::uint64_t Count() const { return m_items.size(); }
  void Clear() { m_items.clear(); }
  // For the client that fills it.
  std::vector<T>& Items() { return m_items; }

 private:
  std::vector<T> m_items;
};

}  // namespace PalderSoftware::RPCClient
