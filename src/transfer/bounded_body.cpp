// A response body held in memory up to a ceiling.

#include "transfer/bounded_body.hpp"

bool BoundedBody::onResponse(int responseStatus, std::int64_t) {
  status = responseStatus;
  return !onlyOk_ || status == 200;
}

Error BoundedBody::onBody(std::string_view block) {
  if (block.size() > ceiling_ - body.size()) {
    return Error("the body is longer than " + std::to_string(ceiling_) + " bytes");
  }
  body.append(block);
  return {};
}
