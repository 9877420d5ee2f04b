#pragma once
// The non-copyable base class.

namespace PalderSoftware {

class CClassNoCopy {
 protected:
  CClassNoCopy() = default;
  ~CClassNoCopy() = default;

 public:
  CClassNoCopy(const CClassNoCopy&) = delete;
  CClassNoCopy& operator=(const CClassNoCopy&) = delete;
};

}  // namespace PalderSoftware
