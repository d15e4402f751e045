#include "ui/account_routes.h"

#include <cstdlib>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "util/json_fields.h"
#include "lists/list.h"
#include "web/web_client.h"
#include "ui/config.h"
#include "ui/page_address.h"
#include "ui/service_state.h"

namespace orvalis::ui {
namespace {

// Decoding of the service's answers: an object whose known keys have the
// right types; absent or null keys keep their defaults, others are ignored.
class Decoder {
 public:
  explicit Decoder(const std::string& body) {
    try {
      doc_ = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
      err_ = e.what();
      return;
    }
    if (!doc_.is_null() && !doc_.is_object()) err_ = std::string("expected a JSON object, got ") + doc_.type_name();
  }

  // Absent or null keys leave out as it is.
  template <class T>
  void Read(const char* key, T& out) {
    if (!err_.empty()) return;
    auto field = readField<T>(doc_, key);
    if (!field) {
      // The value itself is not quoted: it may be a key.
      err_ = std::string("field \"") + key + "\": " + field.error();
      return;
    }
    out = field->value_or(std::move(out));
  }

  // Empty when the body decoded.
  [[nodiscard]] const std::string& Error() const { return err_; }

 private:
  nlohmann::json doc_;
  std::string err_;
};

// Tells the service's state what a request met: a failure of its own kind,
// a body that is not the service's answer, or the service.
void noteRequest(const Result<std::string>& r, const std::string& decodeError) {
  switch (web::FailureOf(r)) {
    case web::Failure::None:
      if (decodeError.empty()) NoteServiceOk();
      else NoteServiceFailure(FailureKind::NotService, decodeError);
      return;
    case web::Failure::Timeout:
      return NoteServiceFailure(FailureKind::Timeout, r.error());
    case web::Failure::Tls:
      return NoteServiceFailure(FailureKind::Tls, r.error());
    case web::Failure::NotService:
      return NoteServiceFailure(FailureKind::NotService, r.error());
    case web::Failure::Unreachable:
      break;
  }
  NoteServiceFailure(FailureKind::Unreachable, r.error());
}

// Fails with the answer's "error" text, or the failure of the request or
// of the decoding.
Status serviceAnswer(const Result<std::string>& r) {
  if (!r.ok()) {
    noteRequest(r, {});
    return fail(r.error());
  }
  Decoder d(*r);
  std::string error;
  d.Read("error", error);
  noteRequest(r, d.Error());
  if (!d.Error().empty()) return fail(d.Error());
  if (!error.empty()) return fail(error);
  return {};
}

}  // namespace

Json ToJSON(const LoginResult& r) {
  return Json{{"name", r.Name}, {"session_key", r.SessionKey}, {"war3version", r.War3Version}, {"error", r.Error}};
}

void registerAccountRoutes(LocalServer& server, const std::shared_ptr<Session>& session, const ServiceURLs& urls,
                           AccountOptions options) {
  auto newHost = options.newHost;
  if (!newHost) {
    // Every Connection of this Host posts its spoofchecks to this service.
    if (options.hostOptions.connection.connectBaseURL.empty()) {
      options.hostOptions.connection.connectBaseURL = urls.connect;
    }
    newHost = [hostOptions = options.hostOptions](std::int32_t version, std::string name, std::int64_t key) {
      return NewHost(version, std::move(name), key, hostOptions);
    };
  }

  server.Handle("/login", [session, urls, newHost](const httplib::Request& req, httplib::Response& res) {
    const std::string username = FormValue(req, "username");
    auto r =
        web::PostForm(urls.connect + "/qlx-login", {{"password", FormValue(req, "password")}, {"username", username}});
    log::Printf("[ui] got login attempt (%s)", username.c_str());
    auto fail = [&res](const std::string& why) { RespondJSON(res, ErrorResponse{"Error logging in: " + why + "."}); };
    if (!r.ok()) {
      noteRequest(r, {});
      return fail(r.error());
    }

    auto result = std::make_shared<LoginResult>();
    Decoder d(*r);
    d.Read("name", result->Name);
    d.Read("session_key", result->SessionKey);
    d.Read("war3version", result->War3Version);
    d.Read("error", result->Error);
    noteRequest(r, d.Error());
    if (!d.Error().empty()) return fail(d.Error());
    if (!result->Error.empty()) return fail(result->Error);
    if (result->SessionKey == 0) return fail("failed to login");

    log::Printf("[ui] logged in as %s (game version %d)", result->Name.c_str(), static_cast<int>(result->War3Version));

    std::shared_ptr<Host> host;
    {
      std::lock_guard lock(session->mu);
      session->loginResult = result;
      auto created = newHost(result->War3Version, result->Name, result->SessionKey);
      if (!created) {
        log::Printf("error starting host: %s", created.error().c_str());
        RemovePageAddress();
        std::_Exit(1);
      }
      host = *created;
      session->host = host;
      session->hosts.push_back(host);
    }
    // The Host owns its poller; not started, it stays without games (logged).
    (void)host->Run("list-poller", [h = host.get(), urls](std::stop_token stop) { RunList(*h, urls, stop); });
    host->SetNoBroadcast(ReadConfig().NoBroadcast);
    RespondJSON(res, ToJSON(*result));
  });

  server.Handle("/signup", [urls](const httplib::Request& req, httplib::Response& res) {
    const std::string username = FormValue(req, "username");
    auto r = web::PostForm(urls.connect + "/qlx-signup",
                                    {{"password", FormValue(req, "password")}, {"username", username}});
    log::Printf("[ui] got signup attempt (%s)", username.c_str());
    if (Status answer = serviceAnswer(r); !answer) {
      RespondJSON(res, ErrorResponse{"Error signing up: " + answer.error() + "."});
      return;
    }
    log::Line("[ui] ... account created successfully!");
    RespondJSON(res, SuccessResponse{true});
  });

  server.Handle("/validate", [session, urls](const httplib::Request& req, httplib::Response& res) {
    std::optional<LoginResult> login;
    {
      std::lock_guard lock(session->mu);
      if (session->loginResult) login = *session->loginResult;
    }
    if (!login) {
      RespondJSON(res, ErrorResponse{"Error validating account: not logged in."});
      return;
    }
    auto r = web::PostForm(urls.connect + "/qlx-validate", {{"key", FormValue(req, "key")},
                                                                      {"sessionkey", std::to_string(login->SessionKey)},
                                                                      {"username", login->Name}});
    log::Printf("[ui] got validate attempt (%s)", login->Name.c_str());
    if (Status answer = serviceAnswer(r); !answer) {
      RespondJSON(res, ErrorResponse{"Error validating account: " + answer.error() + "."});
      return;
    }
    log::Line("[ui] ... no errors with validation request");
    RespondJSON(res, SuccessResponse{true});
  });
}

}  // namespace orvalis::ui
