// kestro-fake-backend: a small stand-in for the makers' backend, for development and tests. It
// serves the sign-in routes (with a sign-in page that leads back to "kestro://mac-auth"), the
// session check and sign-out, the sync credentials and uploads, and the sync service's event
// stream, on a loopback port that it prints as "listening on <port>".
//
//   kestro-fake-backend --sample [--port N] [--state FILE] [--models DIR]
//
// Speech: POST /api/transcribe and POST /api/speech answer 503 (the sample has no cloud speech)
// unless a test sets a cue. With --models, GET /mac/<folder>/manifest.json lists the files under
// DIR/mac/<folder> (sizes and SHA-256 computed at each request) and GET /mac/<folder>/<path>
// serves them: the download server of the on-device models.
//
// For tests: POST /fake/cue with a JSON object sets cues that stay until changed ("" clears one):
//   "transcribe": "text:<T>" (200 {"text": T}), "no-text", "204", "401", "413", "500", "drop",
//                 "stall" (no reply until the backend stops)
//   "speech": "mp3:<file>" (200 with that file's bytes), "not-mp3", "401", "402", "429", "500",
//             "stall"
//   "manifest": "404", "500", "wrong-digest", "upper-case-digest", "unsafe-path"
//   "file": "404", "truncated", "longer", "stall"
// GET /fake/requests lists every speech and download request (method, path, query, the
// Authorization and Content-Type headers, the body as hex); DELETE /fake/requests forgets them.
//
// Pictures for the avatar: /pictures/sample.png (the sample user's, 8 x 8 orange), and, for tests,
// /pictures/missing.png (404), /pictures/not-an-image.png and /pictures/endless.png (a body that
// never ends).
//
// --sample serves an embedded, labelled data set: the user "Sample Student", two sample courses
// (one cheat sheet ready, one written a little after start), a profile and a streak. Uploaded
// edits change the data in memory (and in FILE, when given, so that they survive a restart) and
// come back through the stream.

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "Platform/Foundation/Crypto.h"

using nlohmann::json;

namespace {

const char* const kTables[] = {"profile", "course", "course_unit", "course_unit_skill",
                               "skill_mastery", "streak", "check_in"};
constexpr const char* kUserID = "sample-student";

std::string randomToken(const char* prefix) {
  std::random_device rd;
  std::ostringstream s;
  s << prefix;
  for (int i = 0; i < 4; ++i) s << std::hex << rd();
  return s.str();
}

std::string isoDay(int daysFromToday) {
  std::time_t t = std::time(nullptr) + static_cast<std::time_t>(daysFromToday) * 86400;
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
  return buffer;
}

std::string nowUTC() {
  std::time_t t = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  return buffer;
}

json sampleTables() {
  json t = json::object();
  for (const char* name : kTables) t[name] = json::object();
  t["profile"][kUserID] = {{"name", "Sample Student"}, {"country", "FR"}, {"study_level", "secondary2"},
                           {"study_class", "terminale"}, {"study_cursus", "general"}, {"gender", ""},
                           {"onboarding_completed", 1}, {"created_at", nowUTC()}, {"updated_at", nowUTC()}};
  t["course"]["sample-algebra"] = {
      {"name", "Sample course: Algebra"}, {"category", "mathematics"}, {"user_id", kUserID},
      {"study_guide_status", "ready"}, {"updated_at", nowUTC()},
      {"study_guide", "# Sample cheat sheet\n\n- A line through two points has slope $m = \\frac{y_2 - y_1}{x_2 - x_1}$.\n"
                      "- The roots of $ax^2 + bx + c$ are $\\frac{-b \\pm \\sqrt{b^2 - 4ac}}{2a}$.\n"}};
  t["course"]["sample-biology"] = {{"name", "Sample course: Cell biology"}, {"category", "biology"},
                                   {"user_id", kUserID}, {"study_guide_status", "running"},
                                   {"updated_at", nowUTC()}};
  const std::pair<const char*, const char*> units[] = {{"sample-u1", "sample-algebra"}, {"sample-u2", "sample-algebra"},
                                                       {"sample-u3", "sample-biology"}};
  const char* unitNames[] = {"Linear equations", "Quadratics", "The cell"};
  for (int i = 0; i < 3; ++i)
    t["course_unit"][units[i].first] = {{"course_id", units[i].second}, {"name", unitNames[i]},
                                        {"position", i + 1}, {"user_id", kUserID}};
  struct Skill {
    const char *id, *unit, *name;
    int level;
    double toNext;
  };
  const Skill skills[] = {{"sample-s1", "sample-u1", "Slope", 5, 0},       {"sample-s2", "sample-u1", "Intercepts", 3, 0.4},
                          {"sample-s3", "sample-u2", "Factoring", 1, 0.5}, {"sample-s4", "sample-u2", "The discriminant", 0, 0},
                          {"sample-s5", "sample-u3", "Membranes", 2, 0.25}, {"sample-s6", "sample-u3", "Organelles", 0, 0}};
  int position = 0;
  for (const auto& s : skills) {
    t["course_unit_skill"][s.id] = {{"unit_id", s.unit}, {"name", s.name}, {"position", ++position}, {"user_id", kUserID}};
    t["skill_mastery"][std::string(s.id) + "-m"] = {
        {"unit_skill_id", s.id}, {"level", s.level}, {"percent_to_next", s.toNext}, {"user_id", kUserID}};
  }
  t["streak"]["sample-streak"] = {{"current_streak", 3}, {"longest_streak", 8}, {"last_check_in", isoDay(-1)},
                                  {"start_date", isoDay(-3)}, {"user_id", kUserID}};
  for (int d = 1; d <= 3; ++d)
    t["check_in"]["sample-check-in-" + std::to_string(d)] = {
        {"check_in_date", isoDay(-d)}, {"streak_id", "sample-streak"}, {"time_spent_minutes", 20}, {"user_id", kUserID}};
  return t;
}

// Everything the backend knows; one lock.
struct Backend {
  std::mutex mutex;
  std::condition_variable changed;
  json tables = sampleTables();
  std::map<std::string, bool> sessions;  // session token -> valid
  std::map<std::string, std::string> syncTokens;  // sync token -> session token
  unsigned long long checkpoint = 1;
  std::string statePath;
  bool stopping = false;

  void load() {
    if (statePath.empty()) return;
    std::ifstream in(statePath);
    if (!in) return;
    auto state = json::parse(in, nullptr, false);
    if (!state.is_object()) return;
    if (state.contains("tables") && state["tables"].is_object()) tables = state["tables"];
    if (state.contains("sessions") && state["sessions"].is_array())
      for (const auto& s : state["sessions"])
        if (s.is_string()) sessions[s.get<std::string>()] = true;
    checkpoint = state.value("checkpoint", 1ull);
  }
  void save() {
    if (statePath.empty()) return;
    json s = json::array();
    for (const auto& [token, valid] : sessions)
      if (valid) s.push_back(token);
    std::ofstream out(statePath + ".tmp");
    out << json{{"tables", tables}, {"sessions", s}, {"checkpoint", checkpoint}}.dump();
    out.close();
    std::rename((statePath + ".tmp").c_str(), statePath.c_str());
  }
  // After a change: a new checkpoint for every stream.
  void bump() {
    ++checkpoint;
    save();
    changed.notify_all();
  }
};

Backend backend;
std::atomic<bool> stopRequested{false};

std::string bearer(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  return h.rfind("Bearer ", 0) == 0 ? h.substr(7) : "";
}

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

std::string event(const std::string& type, const json& data, const std::string& id = "") {
  std::string e = "event: " + type + "\n";
  if (!id.empty()) e += "id: " + id + "\n";
  return e + "data: " + data.dump() + "\n\n";
}

// The whole content of the seven tables as one checkpoint. Called with the lock held.
std::string checkpointEvents() {
  std::string id = std::to_string(backend.checkpoint);
  std::string out = event("checkpoint", {{"id", id}});
  for (const char* table : kTables)
    for (const auto& [rowID, data] : backend.tables[table].items())
      out += event("row", {{"table", table}, {"id", rowID}, {"data", data}});
  return out + event("checkpoint_complete", {{"id", id}}, id);
}

std::string percentEncoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string htmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// The sample user's picture, "http://127.0.0.1:<port>/pictures/sample.png" once bound.
std::string samplePicture;

// An 8 x 8 orange PNG.
const unsigned char kSamplePNG[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x08, 0x00, 0x00, 0x00, 0x08, 0x08, 0x06, 0x00, 0x00, 0x00, 0xc4, 0x0f, 0xbe, 0x8b, 0x00, 0x00, 0x00,
    0x12, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x78, 0x91, 0xa5, 0xf3, 0x1f, 0x1f, 0x66, 0x18, 0x19, 0x0a,
    0x00, 0x21, 0xf6, 0x9f, 0x41, 0x2b, 0x09, 0x14, 0xbb, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae,
    0x42, 0x60, 0x82};

json sampleUser() {
  std::string name = backend.tables["profile"].contains(kUserID)
                         ? backend.tables["profile"][kUserID].value("name", "Sample Student")
                         : "Sample Student";
  return {{"id", kUserID}, {"name", name}, {"email", "sample.student@example.com"},
          {"image", samplePicture.empty() ? json(nullptr) : json(samplePicture)},
          {"role", "student"}};
}

// Test cues and the record of speech and download requests; one lock.
struct Speech {
  std::mutex mutex;
  std::map<std::string, std::string> cues;
  json requests = json::array();
  std::string modelsRoot;

  std::string cue(const std::string& name) {
    std::lock_guard lock(mutex);
    auto it = cues.find(name);
    return it == cues.end() ? std::string() : it->second;
  }
  void record(const httplib::Request& req) {
    static const char* hex = "0123456789abcdef";
    std::string body;
    for (unsigned char c : req.body) {
      body += hex[c >> 4];
      body += hex[c & 15];
    }
    json query = json::object();
    for (const auto& [k, v] : req.params) query[k] = v;
    std::lock_guard lock(mutex);
    requests.push_back({{"method", req.method}, {"path", req.path}, {"query", query},
                        {"authorization", req.get_header_value("Authorization")},
                        {"contentType", req.get_header_value("Content-Type")}, {"body", body}});
  }
};

Speech speech;

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The manifest of a served folder: every regular file below it, by path.
json folderManifest(const std::filesystem::path& folder, const std::string& cue) {
  namespace fs = std::filesystem;
  std::vector<std::string> paths;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) paths.push_back(fs::relative(it->path(), folder).generic_string());
  std::sort(paths.begin(), paths.end());
  json files = json::array();
  for (const std::string& p : paths) {
    auto digest = kestro::sha256OfFile(folder / p);
    std::string sha = digest.ok() ? kestro::hexString(*digest) : std::string(64, '0');
    if (cue == "upper-case-digest")
      for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (cue == "wrong-digest" && files.empty()) sha[0] = sha[0] == '0' ? '1' : '0';
    files.push_back({{"path", p}, {"size", fs::file_size(folder / p, ec)}, {"sha256", sha}});
  }
  if (cue == "unsafe-path")
    files.push_back({{"path", "../outside.bin"}, {"size", 1}, {"sha256", std::string(64, 'a')}});
  return {{"files", files}};
}

void serveModelFile(const httplib::Request& req, httplib::Response& res) {
  speech.record(req);
  std::string relative = req.matches[1];
  // Only what lies below the models folder is served.
  if (speech.modelsRoot.empty() || relative.find("..") != std::string::npos)
    return reply(res, 404, {{"error", "no such file"}});
  std::filesystem::path base = std::filesystem::path(speech.modelsRoot) / "mac";
  if (std::filesystem::path(relative).filename() == "manifest.json") {
    std::string cue = speech.cue("manifest");
    if (cue == "404" || cue == "500") return reply(res, std::stoi(cue), {{"error", "on cue"}});
    std::filesystem::path folder = base / std::filesystem::path(relative).parent_path();
    if (!std::filesystem::is_directory(folder)) return reply(res, 404, {{"error", "no such folder"}});
    return reply(res, 200, folderManifest(folder, cue));
  }
  auto bytes = readFile(base / relative);
  std::string cue = speech.cue("file");
  if (!bytes || cue == "404") return reply(res, 404, {{"error", "no such file"}});
  if (cue == "truncated") bytes->resize(bytes->size() / 2);
  if (cue == "longer") bytes->append(4096, '\x5a');
  if (cue == "stall") {
    // Half the file, then nothing until the client gives up or the backend stops.
    auto half = std::make_shared<std::string>(bytes->substr(0, bytes->size() / 2));
    res.set_content_provider(bytes->size(), "application/octet-stream",
                             [half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset < half->size()) return sink.write(half->data() + offset, half->size() - offset);
                               for (int i = 0; i < 300 && !stopRequested && sink.is_writable(); ++i)
                                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                               return false;
                             });
    return;
  }
  res.set_content(*bytes, "application/octet-stream");
}

// No reply at all: the handler holds the request until the backend stops (at most 30 s), so
// the client's own time-out decides.
void stall() {
  for (int i = 0; i < 300 && !stopRequested; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// A reply cut off before its body: the client sees the connection drop.
void dropConnection(httplib::Response& res) {
  res.set_content_provider(64, "application/json",
                           [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  bool sample = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sample") sample = true;
    else if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    else if (a == "--state" && i + 1 < argc) backend.statePath = argv[++i];
    else if (a == "--models" && i + 1 < argc) speech.modelsRoot = argv[++i];
  }
  if (!sample) {
    std::fprintf(stderr, "usage: kestro-fake-backend --sample [--port N] [--state FILE] [--models DIR]\n");
    return 2;
  }
  // SIGTERM and SIGINT are taken by a thread of ours with sigwait: stopping the server from a
  // signal handler is not safe, and a stop that came before the listener ran would be lost.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before any thread starts, so all inherit it
  backend.load();
  std::signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  // Streams and idle keep-alive connections each hold a thread.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  std::string base;

  server.Post("/auth/sign-in/social", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = json::parse(req.body, nullptr, false);
    bool ok = req.get_header_value("Content-Type") == "application/json" &&
              req.get_header_value("expo-origin") == "kestro://" && body.is_object() &&
              body.value("callbackURL", "") == "kestro://mac-auth" &&
              body.value("errorCallbackURL", "") == "kestro://mac-auth" &&
              (body.value("provider", "") == "google" || body.value("provider", "") == "apple");
    if (!ok) return reply(res, 400, {{"error", "bad sign-in request"}});
    reply(res, 200, {{"url", base + "/fake/provider?provider=" + body["provider"].get<std::string>()}, {"redirect", true}});
  });
  server.Get("/auth/expo-authorization-proxy", [&](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("authorizationURL")) return reply(res, 400, {{"error", "no authorizationURL"}});
    std::string token = randomToken("sample-session-");
    {
      std::lock_guard lock(backend.mutex);
      backend.sessions[token] = true;
      backend.save();
    }
    std::string cookie = "__Secure-kestro.session_token=" + token + "; Path=/; HttpOnly; Secure";
    std::string link = "kestro://mac-auth?cookie=" + percentEncoded(cookie);
    res.set_content(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Kestro sample backend</title></head>"
        "<body style=\"font-family: sans-serif; margin: 3em\">"
        "<p>Kestro sample backend: this signs you in as Sample Student; no real account is used</p>"
        "<p><a href=\"" + htmlEscaped(link) + "\">Continue</a></p></body></html>",
        "text/html; charset=utf-8");
  });
  server.Get("/auth/get-session", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(backend.mutex);
    auto it = backend.sessions.find(bearer(req));
    if (it == backend.sessions.end() || !it->second) return reply(res, 401, {{"error", "no session"}});
    reply(res, 200, {{"session", {{"token", "(hidden)"}}}, {"user", sampleUser()}});
  });
  server.Post("/auth/sign-out", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(backend.mutex);
    backend.sessions.erase(bearer(req));
    backend.save();
    reply(res, 200, {{"success", true}});
  });
  // Without a cue the sample backend neither recognises nor speaks: both speech routes are
  // unavailable, so the application shows its own sentences for them.
  server.Post("/api/transcribe", [&](const httplib::Request& req, httplib::Response& res) {
    speech.record(req);
    std::string cue = speech.cue("transcribe");
    if (cue.rfind("text:", 0) == 0) return reply(res, 200, {{"text", cue.substr(5)}});
    if (cue == "no-text") return reply(res, 200, {{"language", "en"}});
    if (cue == "204") return void(res.status = 204);
    if (cue == "401" || cue == "413" || cue == "500") return reply(res, std::stoi(cue), {{"error", "on cue"}});
    if (cue == "drop") return dropConnection(res);
    if (cue == "stall") stall();
    reply(res, 503, {{"error", "the sample backend has no speech recognition"}});
  });
  server.Post("/api/speech", [&](const httplib::Request& req, httplib::Response& res) {
    speech.record(req);
    std::string cue = speech.cue("speech");
    if (cue.rfind("mp3:", 0) == 0) {
      auto bytes = readFile(cue.substr(4));
      if (!bytes) return reply(res, 500, {{"error", "the cued file is missing"}});
      res.set_content(*bytes, "audio/mpeg");
      return;
    }
    if (cue == "not-mp3") {
      res.set_content(std::string(2048, '\x01'), "audio/mpeg");
      return;
    }
    if (cue == "401" || cue == "402" || cue == "429" || cue == "500") return reply(res, std::stoi(cue), {{"error", "on cue"}});
    if (cue == "stall") stall();
    reply(res, 503, {{"error", "the sample backend has no speech"}});
  });
  server.Get(R"(/mac/(.+))", serveModelFile);
  server.Post("/fake/cue", [](const httplib::Request& req, httplib::Response& res) {
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return reply(res, 400, {{"error", "cues are a JSON object"}});
    std::lock_guard lock(speech.mutex);
    for (const auto& [name, value] : body.items())
      if (value.is_string()) speech.cues[name] = value.get<std::string>();
    reply(res, 200, {{"cues", speech.cues}});
  });
  server.Get("/fake/requests", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(speech.mutex);
    reply(res, 200, speech.requests);
  });
  server.Delete("/fake/requests", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(speech.mutex);
    speech.requests = json::array();
    reply(res, 200, {{"success", true}});
  });
  server.Get("/api/powersync/token", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(backend.mutex);
    std::string session = bearer(req);
    if (!backend.sessions.count(session)) return reply(res, 401, {{"error", "no session"}});
    std::string token = randomToken("sample-sync-");
    backend.syncTokens[token] = session;
    reply(res, 200, {{"token", token}, {"powersync_url", base + "/"}});
  });
  server.Post("/api/powersync/upload", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(backend.mutex);
    if (!backend.syncTokens.count(bearer(req))) return reply(res, 401, {{"error", "bad sync token"}});
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("operations") || !body["operations"].is_array())
      return reply(res, 400, {{"error", "no operations"}});
    for (const auto& op : body["operations"]) {
      std::string table = op.value("table", ""), id = op.value("id", ""), kind = op.value("op", "");
      if (!backend.tables.contains(table) || id.empty())
        return reply(res, 200, {{"success", false}, {"error", "unknown table"}});
      json& rows = backend.tables[table];
      if (kind == "DELETE") {
        rows.erase(id);
      } else if (kind == "PUT") {
        rows[id] = op.value("opData", json::object());
      } else if (kind == "PATCH") {
        if (!rows.contains(id)) rows[id] = json::object();
        const json data = op.value("opData", json::object());
        for (const auto& [k, v] : data.items()) rows[id][k] = v;
      }
    }
    backend.bump();
    reply(res, 200, {{"success", true}});
  });
  server.Get("/sync/stream", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(backend.mutex);
      if (!backend.syncTokens.count(bearer(req))) return reply(res, 401, {{"error", "bad sync token"}});
    }
    // The client's checkpoint gets nothing until the data changes.
    auto sent = std::make_shared<std::string>(req.get_header_value("Last-Event-ID"));
    res.set_chunked_content_provider("text/event-stream", [sent](std::size_t, httplib::DataSink& sink) {
      std::unique_lock lock(backend.mutex);
      if (*sent != std::to_string(backend.checkpoint)) {
        std::string events = checkpointEvents();
        *sent = std::to_string(backend.checkpoint);
        lock.unlock();
        return sink.write(events.data(), events.size());
      }
      // A keep-alive comment every 15 s; a stop request is noticed within a second.
      auto before = backend.checkpoint;
      for (int i = 0; i < 15 && !stopRequested && backend.checkpoint == before; ++i)
        backend.changed.wait_for(lock, std::chrono::seconds(1));
      if (stopRequested) return false;
      lock.unlock();
      if (!sink.is_writable()) return false;
      static const std::string keepAlive = ": keep-alive\n\n";
      return sink.write(keepAlive.data(), keepAlive.size());
    });
  });

  server.Get("/pictures/sample.png", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(reinterpret_cast<const char*>(kSamplePNG), sizeof kSamplePNG, "image/png");
  });
  server.Get("/pictures/missing.png", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such picture", "text/plain");
  });
  server.Get("/pictures/not-an-image.png", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("this is not a picture", "image/png");
  });
  server.Get("/pictures/endless.png", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("image/png", [](std::size_t, httplib::DataSink& sink) {
      static const std::string chunk(64 * 1024, '\x42');
      return !stopRequested && sink.is_writable() && sink.write(chunk.data(), chunk.size());
    });
  });

  int bound = port > 0 ? (server.bind_to_port("127.0.0.1", port) ? port : -1) : server.bind_to_any_port("127.0.0.1");
  if (bound <= 0) {
    std::fprintf(stderr, "kestro-fake-backend: could not bind a loopback port\n");
    return 1;
  }
  base = "http://127.0.0.1:" + std::to_string(bound);
  samplePicture = base + "/pictures/sample.png";  // before any request is served
  std::printf("listening on %d\n", bound);
  std::fflush(stdout);

  // The second sample cheat sheet is written a little after start.
  std::thread writer([] {
    std::unique_lock lock(backend.mutex);
    for (int i = 0; i < 20 && !stopRequested && !backend.stopping; ++i) backend.changed.wait_for(lock, std::chrono::seconds(1));
    if (stopRequested || backend.stopping) return;
    json& course = backend.tables["course"]["sample-biology"];
    if (course.is_object() && course.value("study_guide_status", "") == "running") {
      course["study_guide_status"] = "ready";
      course["study_guide"] = "# Sample cheat sheet\n\n- The membrane lets some molecules through and keeps others out.\n";
      course["updated_at"] = nowUTC();
      backend.bump();
    }
  });
  std::atomic<bool> served{false};
  std::thread signals([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    if (served) return;  // woken by the main thread after the server ended by itself
    stopRequested = true;
    backend.changed.notify_all();
    while (!server.is_running() && !served) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.stop();
  });
  server.listen_after_bind();
  served = true;
  if (!stopRequested) pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  {
    std::lock_guard lock(backend.mutex);
    backend.stopping = true;
  }
  backend.changed.notify_all();
  writer.join();
  return 0;
}
