#include "ui/account_routes.h"

#include <cstdlib>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "platform/secret.h"
#include "util/json_fields.h"
#include "util/json_parse.h"
#include "lists/list.h"
#include "web/service_state.h"
#include "web/web_client.h"
#include "ui/config.h"
#include "ui/page_address.h"

namespace orvalis::ui {
namespace {

// Decoding of the service's answers: an object whose known keys have the
// right types; absent or null keys keep their defaults, others are ignored.
class Decoder {
 public:
  explicit Decoder(const std::string& body) {
    auto parsed = parseOutsideJson(body);
    if (!parsed) {
      err_ = parsed.error();
      return;
    }
    doc_ = std::move(*parsed);
    if (!doc_.is_null() && !doc_.is_object()) err_ = std::string("expected a JSON object, got ") + doc_.type_name();
  }

  // Absent or null keys leave out as it is.
  template <class T>
  void Read(const char* key, T& out) {
    if (!err_.empty()) return;
    auto field = readField<T>(doc_, key);
    if (!field) {
      // The value itself is not quoted: it may be a key.
      err_.assign("field \"").append(key).append("\": ").append(field.error());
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

// Fails with the answer's "error" text, or the failure of the request or
// of the decoding.
// The service's state learns from every answer the page's requests get;
// right after the request, on its thread, for the failure's kind.
void noteAnswer(const std::string& url, const Result<std::string>& r, const std::string& decodeError = {}) {
  if (!r.ok()) web::NoteServiceFailure(url, web::FailureOf(r), r.error());
  else if (!decodeError.empty()) web::NoteServiceFailure(url, web::Failure::NotService, decodeError);
  else web::NoteServiceOk(url);
}

Status serviceAnswer(const std::string& url, const Result<std::string>& r) {
  if (!r.ok()) {
    noteAnswer(url, r);
    return fail(r.error());
  }
  Decoder d(*r);
  std::string error;
  d.Read("error", error);
  noteAnswer(url, r, d.Error());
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

  // The login of "/login", which "/login-remembered" performs as well.
  LoginFunction logIn = [session, urls, newHost](const std::string& username, const std::string& password) {
    const std::string url = urls.connect + "/qlx-login";
    auto r = web::PostForm(url, {{"password", password}, {"username", username}}, web::kShortAnswerLimits);
    log::Printf("[ui] got login attempt (%s)", username.c_str());
    LoginAttempt attempt;
    auto fail = [&attempt](const std::string& why, LoginAttempt::Outcome outcome) {
      attempt.outcome = outcome;
      attempt.reply = ErrorResponse{"Error logging in: " + why + "."};
      return attempt;
    };
    if (!r.ok()) {
      noteAnswer(url, r);
      return fail(r.error(), LoginAttempt::Outcome::Failed);
    }

    auto result = std::make_shared<LoginResult>();
    Decoder d(*r);
    d.Read("name", result->Name);
    d.Read("session_key", result->SessionKey);
    d.Read("war3version", result->War3Version);
    d.Read("error", result->Error);
    noteAnswer(url, r, d.Error());
    if (!d.Error().empty()) return fail(d.Error(), LoginAttempt::Outcome::Failed);
    if (!result->Error.empty()) return fail(result->Error, LoginAttempt::Outcome::Refused);
    if (result->SessionKey == 0) return fail("failed to login", LoginAttempt::Outcome::Refused);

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
    attempt.outcome = LoginAttempt::Outcome::Granted;
    attempt.reply = ToJSON(*result);
    attempt.name = result->Name;
    return attempt;
  };

  const PasswordStore store = options.passwordStore.store ? options.passwordStore : SystemKeyring();
  server.Handle("/login", [logIn, store](const httplib::Request& req, httplib::Response& res) {
    std::string password = FormValue(req, "password");
    LoginAttempt attempt = logIn(FormValue(req, "username"), password);
    if (attempt.outcome == LoginAttempt::Outcome::Granted) {
      RememberLogin(store, attempt.name, password, req.get_header_value(kRememberHeader) == "1");
    }
    secret::Wipe(password);
    RespondJSON(res, attempt.reply);
  });
  registerAccountMemoryRoutes(server, session, store, logIn);

  server.Handle("/signup", [urls](const httplib::Request& req, httplib::Response& res) {
    const std::string username = FormValue(req, "username");
    const std::string url = urls.connect + "/qlx-signup";
    auto r = web::PostForm(url, {{"password", FormValue(req, "password")}, {"username", username}},
                           web::kShortAnswerLimits);
    log::Printf("[ui] got signup attempt (%s)", username.c_str());
    if (Status answer = serviceAnswer(url, r); !answer) {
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
    const std::string url = urls.connect + "/qlx-validate";
    auto r = web::PostForm(url, {{"key", FormValue(req, "key")},
                                 {"sessionkey", std::to_string(login->SessionKey)},
                                 {"username", login->Name}},
                           web::kShortAnswerLimits);
    log::Printf("[ui] got validate attempt (%s)", login->Name.c_str());
    if (Status answer = serviceAnswer(url, r); !answer) {
      RespondJSON(res, ErrorResponse{"Error validating account: " + answer.error() + "."});
      return;
    }
    log::Line("[ui] ... no errors with validation request");
    RespondJSON(res, SuccessResponse{true});
  });
}

}  // namespace orvalis::ui
