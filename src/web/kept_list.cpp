#include "web/web_client.h"

namespace orvalis::web {

Result<std::shared_ptr<const std::string>> KeptList::Get(const std::string& url, const Limits& limits) {
  Validators sent;
  std::shared_ptr<const std::string> body;
  {
    std::lock_guard lock(mu_);
    if (url_ == url) {
      sent = validators_;
      body = body_;
    }
  }
  auto r = GetConditional(url, sent, limits);
  if (!r.ok()) return r.failure();
  // The body that belongs to the validators sent, whatever another caller
  // has kept meanwhile.
  if (r->notModified) return body;
  auto fresh = std::make_shared<const std::string>(std::move(r->body));
  std::lock_guard lock(mu_);
  url_ = url;
  validators_ = std::move(r->validators);
  body_ = validators_.empty() ? nullptr : fresh;
  return fresh;
}

}  // namespace orvalis::web
