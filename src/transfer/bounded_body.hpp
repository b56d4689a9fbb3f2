#pragma once

// A response body collected in memory up to a ceiling: the manifests, their
// signatures and the file lists. A body that goes on past the ceiling fails
// the exchange as its bytes arrive, before more than the ceiling is held.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/platform.hpp"

class BoundedBody : public platform::HttpSink {
 public:
  // With onlyOk, a body comes only with status 200; otherwise with any.
  BoundedBody(std::size_t ceiling, bool onlyOk) : ceiling_(ceiling), onlyOk_(onlyOk) {}

  bool onResponse(int responseStatus, std::int64_t contentLength) override;
  Error onBody(std::string_view block) override;

  int status = 0;
  std::string body;

 private:
  std::size_t ceiling_;
  bool onlyOk_;
};
