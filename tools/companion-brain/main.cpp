// companion-brain, the stand-in: speaks the brain's side of the JSON-RPC link (one JSON object per
// line on standard input and output) without any model behind it.
//
// Without a scenario it answers "initialize" with {"ready": true}, "ping" with "pong", and the other
// methods of the brain with small fixed answers (see `default_result`). A "chat" streams a running step,
// the deltas "You said: " and the typed "text", the step done, then answers {"answers": [], "sources":
// [one source], "steps": [the step done], "text": "You said: " + the typed text}, in English until the
// core names another language (below).
//
// COMPANION_BRAIN_SCENARIO holds a JSON object from method name to a list of steps, played in order
// on a thread of their own when that method is called ("initialize" included):
//   {"sleep_ms": 200}                      wait
//   {"notify": "chat.delta", "params": {}} send a notification
//   {"host": "host.time", "params": {}}    call the core and wait for its reply; "id" sets the request
//                                          id (default: a counter)
//   {"hello": true}                        send "brain.hello" {"pid": our process id}
//   {"stderr": "text"}                     write a line to standard error
//   {"exit": 3} / {"signal": "KILL"}       end the whole process that way ("SEGV", "TERM", "ABRT" too)
//   {"hang": true}                         never answer this call
//   {"stop_reading": true}                 stop reading standard input for good (the call is never
//                                          answered; the core's writes then fill the pipe)
//   {"flood": 20000000}                    write one line of that many bytes
//   {"raw_hex": "c328"}                    write these bytes and a line feed; "repeat": n writes the
//                                          bytes n times, "line_feed": false leaves the line open for
//                                          the next step
//   {"grandchild": true}                   start a program of our own that sleeps forever, and send
//                                          "brain.grandchild" {"pid"}
//   {"wait_signal": true}                  wait until this process gets SIGUSR1
//   {"wait_cancel": true}                  wait for "cancel" {"id": this call's token}, then answer
//                                          with the error "stopped"
//   {"pause": true}                        wait for the core's call "stand_in.resume" {"token": this
//                                          call's token} (one made earlier counts); that call is
//                                          answered (null) when the steps reach the next pause or end,
//                                          after everything sent before, the call's own answer included
//   {"ask": {"id": "q1", "question": "Tea or coffee?", "options": ["tea", "coffee"]}}
//                                          send "chat.question" {"id", "question", "options" (when
//                                          given), "token": this call's}, then wait for the core's
//                                          "answer_question" {"token", "id", "answer"} of that question
//                                          (answered {"accepted": true}) or for a "cancel" of the token
//                                          (then answer with the error "stopped")
//   {"result": value}                      answer with this result (ends the steps); an object without
//                                          "answers" gets {"question", "answer"} of each "ask" so far,
//                                          when there was one
//   {"result_host_answers": true}          answer with the list of the replies of the "host" steps
//   {"error": {"code": 1, "message": "x"}} answer with this error (ends the steps)
//   {"tone": 2}                            send that many chunks of the tone as "speech.audio" at once
//   {"wait_speech_stop": true}             wait until a "speech_stop" comes after this call began, then
//                                          send "speech.end" {"stopped": true}
// A step's "params" object gets the call's "token" when it has none. Steps that end without an answer
// fall back to the default answer. A key "method#n" (n counted from 1 in each run of the stand-in) plays
// its steps for the n-th call of that method only, before "method": {"configure#2": [{"hang": true}]}
// lets one reconfiguration hang while the others are answered.
//
// An "answer_question" that no "ask" waits for is answered with the error "no such question" (or played
// by its own scenario steps, when there are any).
//
// Besides its scenario, the stand-in takes the core's call "stand_in.host" {"method", "params",
// "repeat"}: it sends the core that request as given (any "params", or none), `repeat` times (once by
// default), and answers {"reply": the core's last reply, whole, "elapsedNs": the nanoseconds from the
// first request to the last reply}. A test drives any request of the brain through the real link with
// it, a hostile one too, and a benchmark times the brain's side of a host request.
//
// A pause lets a test pace a streamed answer without waiting on time: each "stand_in.resume" plays the
// steps up to the next pause, and its answer comes after their notifications, so the core has handled
// them (in the order they came) once the call returns. A streamed answer, in two stretches:
//   {"chat": [{"pause": true},
//             {"notify": "chat.steps", "params": {"steps": [{"status": "running", "title": "Look"}]}},
//             {"notify": "chat.delta", "params": {"delta": "Hel"}}, {"pause": true},
//             {"notify": "chat.steps", "params": {"steps": [{"status": "done", "title": "Look"}]}},
//             {"notify": "chat.rewind", "params": {"text": "Hello"}}, {"result": {"text": "Hello"}}]}
//
// Its own words (the chat's "You said: ", its step and its source, the "preview" greeting) are in the
// language of the last "locale" that "initialize" or "configure" gave it: "zh", "zh-TW", "ja" or "ko",
// and English for "en", for any other locale and before one is given.
//
// Speech: "speak" {"speak": speaker, "text"} plays a short tone (440 Hz, 0.5 s) as five "speech.audio"
// chunks {"audio": Base64 of 16-bit little-endian mono samples, "part": 1.., "rate": 24000}, one every
// 0.1 s as a service streams them, then "speech.end" {"stopped": false}, and answers null; a
// "speech_stop" ends a tone being played at once with "speech.end" {"stopped": true}. A speaker
// without "apiKey" fails with "auth". "voice_catalog" answers two voices {"voices": [{"id", "label"}],
// "note"}, or "auth" without "apiKey". No key is ever written anywhere.
//
// Every method the companion's configuration uses is answered by default: "initialize", "configure",
// "models", "test", "test_tools" and "search_test"; the others of the chat turn, voice and review too.
//
// COMPANION_BRAIN_RECORD names a file to which every line received is appended as it arrived.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

std::mutex output_mutex;

// Bumped by every "speech_stop"; a tone ends when it changes.
std::mutex speech_mutex;
std::condition_variable speech_changed;
long speech_stops = 0;

void write_raw(const std::string& bytes) {
  std::lock_guard guard(output_mutex);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(0);  // the core has gone
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void send(json message) {
  message["jsonrpc"] = "2.0";
  write_raw(message.dump() + "\n");
}

void answer(const json& id, const json& result) { send({{"id", id}, {"result", result}}); }

void answer_error(const json& id, json error) {
  if (error.is_string()) error = {{"code", -32000}, {"message", error}};
  send({{"id", id}, {"error", error}});
}

// Replies of the core to our own requests, by the request id's JSON text.
std::mutex replies_mutex;
std::map<std::string, std::promise<json>> waiting_replies;
long next_request = 0;

// Sends `request` (its "method" and, when it has them, "params") to the core with the id `id` (a
// counter's next value when discarded) and returns the core's whole reply.
json call_host(json request, json id) {
  std::future<json> reply;
  {
    std::lock_guard guard(replies_mutex);
    if (id.is_discarded()) id = ++next_request;
    reply = waiting_replies[id.dump()].get_future();
  }
  request["id"] = id;
  send(std::move(request));
  return reply.get();
}

// "stand_in.host" {"method", "params", "repeat"}: sends the core the request {"method", "params"}
// exactly as given ("params" left out when absent), `repeat` times one after the other (once by
// default), and answers {"reply": the core's last reply, "elapsedNs": the time from the first request
// to the last reply}. Played by the input loop itself (a request goes out as the reply to the one
// before comes in), so no thread of ours stands between a reply and the next request. A benchmark
// times the core with it, so the relay does the least a brain can between two requests: a reply in the
// form the core writes a result is recognized by its text, and the next request is the same text with
// the next id; only the last reply is read as JSON.
struct Relay {
  json call_id;       // of the core's "stand_in.host" call
  std::string after;  // the request's text after its id: `,"jsonrpc":"2.0","method":...}` and a line feed
  long remaining = 1;
  std::chrono::steady_clock::time_point begin = std::chrono::steady_clock::now();
};
std::map<std::string, Relay, std::less<>> relays;  // by the JSON text of the id of the request out; input loop only

constexpr std::string_view kIdStart = R"({"id":)";

void relay_next(Relay relay) {
  long id = 0;
  {
    std::lock_guard guard(replies_mutex);
    id = ++next_request;
  }
  std::string key = std::to_string(id);
  write_raw(std::string(kIdStart) + key + relay.after);
  relays.emplace(std::move(key), std::move(relay));
}

void start_relay(const json& id, const json& params) {
  json request = {{"id", 0}, {"jsonrpc", "2.0"}, {"method", params.value("method", json())}};
  if (params.contains("params")) request["params"] = params["params"];
  const std::string text = request.dump();  // {"id":0,"jsonrpc":...}: the keys in ascending order
  Relay relay{.call_id = id, .after = text.substr(kIdStart.size() + 1) + "\n"};
  relay.remaining = std::max(1L, params.value("repeat", 1L));
  relay_next(std::move(relay));
}

// Moves on the relay whose request has the id `key` (its JSON text), if there is one: the next request,
// or the answer to the core's call with the whole reply (`reply()`). True when there was one.
template <typename WholeReply>
bool advance_relay(std::string_view key, WholeReply reply) {
  auto found = relays.find(key);
  if (found == relays.end()) return false;
  Relay relay = std::move(found->second);
  relays.erase(found);
  if (--relay.remaining > 0) {
    relay_next(std::move(relay));
  } else {
    const auto elapsed = std::chrono::steady_clock::now() - relay.begin;
    answer(relay.call_id,
           {{"elapsedNs", std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()}, {"reply", reply()}});
  }
  return true;
}

// True when `line` is a result the core wrote for a relayed request ({"id":<n>,"jsonrpc":"2.0","result":
// ...}), handled without reading it as JSON unless it is the relay's last.
bool take_relayed_line(const std::string& line) {
  constexpr std::string_view kAfterId = R"(,"jsonrpc":"2.0","result":)";
  if (relays.empty() || !line.starts_with(kIdStart)) return false;
  const std::size_t comma = line.find(',', kIdStart.size());
  if (comma == std::string::npos || std::string_view(line).substr(comma, kAfterId.size()) != kAfterId) return false;
  const std::string_view key = std::string_view(line).substr(kIdStart.size(), comma - kIdStart.size());
  auto found = relays.find(key);
  if (found == relays.end()) return false;
  if (found->second.remaining > 1) return advance_relay(key, [] { return json(); });
  json whole = json::parse(line, nullptr, false);
  if (!whole.is_object()) return false;  // not JSON after all: dropped like any other such line
  return advance_relay(key, [&] { return whole; });
}

// True when `reply` answers a relayed request.
bool take_relayed(const json& reply) {
  return advance_relay(reply.value("id", json()).dump(), [&] { return reply; });
}

// Tokens of the chats that a "cancel" has stopped.
std::mutex cancel_mutex;
std::condition_variable cancelled_changed;
std::set<std::string> cancelled;

// The questions of "ask" steps, by (token, id), while they wait; guarded by cancel_mutex and signalled
// through cancelled_changed, so that one wait sees both an answer and a cancel.
std::map<std::pair<std::string, std::string>, std::optional<json>> questions;

std::string token_of(const json& params) {
  if (params.is_object() && params.contains("token") && params["token"].is_string()) return params["token"];
  return "";
}

json with_token(json params, const json& call_params) {
  if (!params.is_object()) params = json::object();
  std::string token = token_of(call_params);
  if (!token.empty() && !params.contains("token")) params["token"] = token;
  return params;
}

// The "stand_in.resume" calls not yet taken by a pause, by the token they name.
std::mutex resume_mutex;
std::condition_variable resumes_changed;
std::map<std::string, std::deque<json>> resumes;

void take_resume(const json& id, const json& params) {
  std::lock_guard guard(resume_mutex);
  resumes[token_of(params)].push_back(id);
  resumes_changed.notify_all();
}

// The pace of one call's steps: the "stand_in.resume" call its last pause took, answered at the next
// pause or when the steps end.
class Pace {
 public:
  explicit Pace(std::string token) : token_(std::move(token)) {}
  ~Pace() { release(); }

  void pause() {
    release();
    std::unique_lock lock(resume_mutex);
    std::deque<json>& waiting = resumes[token_];
    resumes_changed.wait(lock, [&] { return !waiting.empty(); });
    held_ = waiting.front();
    holding_ = true;
    waiting.pop_front();
  }

 private:
  void release() {
    if (holding_) answer(held_, nullptr);
    holding_ = false;
  }

  std::string token_;
  bool holding_ = false;
  json held_;  // the id of that call, while `holding_`
};

// The core's "answer_question" {"token", "id", "answer"}: true when an "ask" waited for it (the call is
// then answered here).
bool take_answer(const json& id, const json& params) {
  if (!params.is_object() || !params.contains("id") || !params["id"].is_string()) return false;
  {
    std::lock_guard guard(cancel_mutex);
    auto waiting = questions.find({token_of(params), params["id"].get<std::string>()});
    if (waiting == questions.end() || waiting->second.has_value()) return false;
    waiting->second = params.value("answer", json());
    cancelled_changed.notify_all();
  }
  answer(id, {{"accepted", true}});
  return true;
}

// Plays an "ask" step of the call with `params`: the question sent, then its answer (none: the turn
// was cancelled meanwhile).
std::optional<json> ask(const json& step, const json& params) {
  const std::string token = token_of(params);
  const std::string question_id = step.value("id", "");
  json question = {{"id", question_id}, {"question", step.value("question", "")}, {"token", token}};
  if (step.contains("options")) question["options"] = step["options"];
  std::unique_lock lock(cancel_mutex);
  const auto key = std::make_pair(token, question_id);
  questions[key] = std::nullopt;
  send({{"method", "chat.question"}, {"params", question}});  // after the question waits: no answer is lost
  cancelled_changed.wait(lock, [&] { return questions[key].has_value() || cancelled.count(token) > 0; });
  std::optional<json> given = questions[key];
  questions.erase(key);
  return given;
}

// The stand-in's own words in one language.
struct Words {
  const char* locale;
  const char* you_said;  // the answer's first words, before the typed text
  const char* step;      // the one step of a chat
  const char* source;    // the title of the one source of a chat
  const char* hello;     // the "preview" greeting
};

constexpr Words kWords[] = {
    {"en", "You said: ", "Think it over", "Stand-in notes", "Hello, I'm here."},
    {"zh", "你说：", "想一想", "替身笔记", "你好，我在这里。"},
    {"zh-TW", "你說：", "想一想", "替身筆記", "你好，我在這裡。"},
    {"ja", "あなたの言葉：", "よく考える", "代役のメモ", "こんにちは、ここにいるよ。"},
    {"ko", "당신의 말: ", "곰곰이 생각하기", "대역 메모", "안녕, 나 여기 있어."},
};

// The language of the last "initialize" or "configure" that named a locale, as an index of kWords.
std::atomic<std::size_t> language{0};

// Takes the "locale" of an "initialize" or "configure" call; another locale than the table's is English.
void take_locale(const json& params) {
  if (!params.is_object() || !params.contains("locale") || !params["locale"].is_string()) return;
  const std::string locale = params["locale"];
  std::size_t found = 0;
  for (std::size_t i = 0; i < std::size(kWords); ++i) {
    if (locale == kWords[i].locale) found = i;
  }
  language.store(found);
}

const Words& words() { return kWords[language.load()]; }

// The question as the user typed it: a chat call's "text".
std::string typed_text(const json& params) {
  if (params.is_object() && params.contains("text") && params["text"].is_string()) return params["text"];
  return "";
}

// Whether `params` (or its member `where`) holds a non-empty "apiKey".
bool has_key(const json& params, const char* where);

json default_result(const std::string& method, const json& params) {
  if (method == "initialize") return {{"ready", true}};
  if (method == "ping") return "pong";
  if (method == "test") return {{"canSee", false}, {"firstMs", 1}, {"model", "stand-in"}};
  if (method == "test_tools") return {{"toolStatus", "ok"}};
  if (method == "models") return {{"models", json::array()}};
  if (method == "voice_catalog") {
    return {{"note", "Stand-in voices"},
            {"voices", json::array({{{"id", "bright"}, {"label", "Bright"}}, {{"id", "calm"}, {"label", "Calm"}}})}};
  }
  if (method == "preview") return {{"text", words().hello}};
  if (method == "translate") return {{"text", params.is_object() ? params.value("text", "") : ""}};
  if (method == "chat") {
    return {{"answers", json::array()},
            {"sources", json::array({{{"title", words().source}, {"url", "https://example.org/stand-in"}}})},
            {"steps", json::array({{{"status", "done"}, {"title", words().step}}})},
            {"text", words().you_said + typed_text(params)}};
  }
  return nullptr;  // configure, cancel, answer_question, review, disconnect_mcp, speak, ...
}

bool is_known(const std::string& method) {
  static const std::set<std::string> known = {
      "initialize", "configure",   "ping",   "chat",       "cancel", "answer_question", "review",
      "preview",    "translate",   "vision", "visionInfo", "speak",  "speech_stop",     "disconnect_mcp",
      "test",       "test_tools",  "models", "search_test", "voice_catalog"};
  return known.count(method) > 0;
}

void answer_by_default(const json& id, const std::string& method, const json& params) {
  if (!is_known(method)) return answer_error(id, {{"code", -32601}, {"message", "unknown method " + method}});
  if (method == "answer_question") return answer_error(id, "no such question");
  if (method == "voice_catalog" && !has_key(params, nullptr)) return answer_error(id, "auth");
  if (method == "chat") {
    auto steps = [&](const char* status) {
      send({{"method", "chat.steps"},
            {"params", with_token({{"steps", json::array({{{"status", status}, {"title", words().step}}})}}, params)}});
    };
    steps("running");
    send({{"method", "chat.delta"}, {"params", with_token({{"delta", words().you_said}}, params)}});
    send({{"method", "chat.delta"}, {"params", with_token({{"delta", typed_text(params)}}, params)}});
    steps("done");
  }
  answer(id, default_result(method, params));
}

// ---- Speech ---------------------------------------------------------------------------------------------

constexpr int kRate = 24000;
constexpr int kChunkSamples = kRate / 10;
constexpr int kToneChunks = 5;

std::string base64(const std::string& bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const unsigned a = static_cast<unsigned char>(bytes[i]);
    const unsigned b = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    const unsigned c = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
    const unsigned n = (a << 16) | (b << 8) | c;
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[n & 63] : '=';
  }
  return out;
}

// Chunk `part` (from 1) of the tone: 0.1 s of a 440 Hz sine at a third of full scale.
json tone_chunk(int part) {
  std::string samples;
  for (int i = 0; i < kChunkSamples; ++i) {
    const double t = static_cast<double>((part - 1) * kChunkSamples + i) / kRate;
    const auto value = static_cast<std::int16_t>(10000.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * t));
    samples += static_cast<char>(value & 0xff);
    samples += static_cast<char>((value >> 8) & 0xff);
  }
  return {{"audio", base64(samples)}, {"part", part}, {"rate", kRate}};
}

bool has_key(const json& params, const char* where) {
  const json* holder = &params;
  if (where != nullptr) {
    if (!params.is_object() || !params.contains(where)) return false;
    holder = &params[where];
  }
  return holder->is_object() && holder->contains("apiKey") && (*holder)["apiKey"].is_string() &&
         !(*holder)["apiKey"].get<std::string>().empty();
}

long stops_so_far() {
  std::lock_guard guard(speech_mutex);
  return speech_stops;
}

// The default "speak", on a thread of its own: the tone paced as a service streams it, ended early by a
// "speech_stop".
void speak(const json& id, const json& params, long stops_before) {
  if (!has_key(params, "speak")) return answer_error(id, "auth");
  bool stopped = false;
  for (int part = 1; part <= kToneChunks && !stopped; ++part) {
    send({{"method", "speech.audio"}, {"params", tone_chunk(part)}});
    std::unique_lock lock(speech_mutex);
    stopped = speech_changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return speech_stops != stops_before; });
  }
  send({{"method", "speech.end"}, {"params", {{"stopped", stopped}}}});
  answer(id, nullptr);
}

void end_with_signal(const std::string& name) {
  int number = name == "SEGV" ? SIGSEGV : name == "TERM" ? SIGTERM : name == "ABRT" ? SIGABRT : SIGKILL;
  ::signal(number, SIG_DFL);
  ::raise(number);
  std::_Exit(128 + number);
}

std::string bytes_of_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

void play(const json& id, const std::string& method, const json& params, const json& steps, long stops_before) {
  Pace pace(token_of(params));
  int part = 0;  // of the "tone" steps  // its last resume answered after the call's own answer
  json host_answers = json::array();
  json answers = json::array();  // of the "ask" steps so far
  for (const json& step : steps) {
    if (step.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<long>()));
    } else if (step.contains("notify")) {
      send({{"method", step["notify"]}, {"params", with_token(step.value("params", json::object()), params)}});
    } else if (step.contains("host")) {
      json request_id = step.contains("id") ? step["id"] : json(json::value_t::discarded);
      json request = {{"method", step["host"]}, {"params", with_token(step.value("params", json::object()), params)}};
      host_answers.push_back(call_host(std::move(request), request_id));
    } else if (step.contains("hello")) {
      send({{"method", "brain.hello"}, {"params", {{"pid", ::getpid()}}}});
    } else if (step.contains("stderr")) {
      std::string line = step["stderr"].get<std::string>() + "\n";
      ::write(STDERR_FILENO, line.data(), line.size());
    } else if (step.contains("exit")) {
      std::_Exit(step["exit"].get<int>());
    } else if (step.contains("signal")) {
      end_with_signal(step["signal"]);
    } else if (step.contains("hang")) {
      std::promise<void>().get_future().wait();
    } else if (step.contains("flood")) {
      write_raw(std::string(step["flood"].get<std::size_t>(), 'x') + "\n");
    } else if (step.contains("raw_hex")) {
      const std::string bytes = bytes_of_hex(step["raw_hex"]);
      std::string out;
      for (std::size_t i = 0, n = step.value("repeat", std::size_t{1}); i < n; ++i) out += bytes;
      if (step.value("line_feed", true)) out += "\n";
      write_raw(out);
    } else if (step.contains("grandchild")) {
      pid_t pid = ::fork();
      if (pid == 0) {
        while (true) ::pause();
      }
      send({{"method", "brain.grandchild"}, {"params", {{"pid", pid}}}});
    } else if (step.contains("wait_signal")) {
      sigset_t usr1;
      sigemptyset(&usr1);
      sigaddset(&usr1, SIGUSR1);
      int received = 0;
      sigwait(&usr1, &received);
    } else if (step.contains("tone")) {
      for (int i = 0, n = step["tone"].get<int>(); i < n; ++i) send({{"method", "speech.audio"}, {"params", tone_chunk(++part)}});
    } else if (step.contains("wait_speech_stop")) {
      {
        std::unique_lock lock(speech_mutex);
        speech_changed.wait(lock, [&] { return speech_stops != stops_before; });
      }
      send({{"method", "speech.end"}, {"params", {{"stopped", true}}}});
    } else if (step.contains("pause")) {
      pace.pause();
    } else if (step.contains("wait_cancel")) {
      std::unique_lock lock(cancel_mutex);
      cancelled_changed.wait(lock, [&] { return cancelled.count(token_of(params)) > 0; });
      return answer_error(id, "stopped");
    } else if (step.contains("ask")) {
      const json& asked = step["ask"];
      std::optional<json> given = ask(asked, params);
      if (!given) return answer_error(id, "stopped");
      answers.push_back({{"answer", *given}, {"question", asked.value("question", "")}});
    } else if (step.contains("result")) {
      json result = step["result"];
      if (!answers.empty() && result.is_object() && !result.contains("answers")) result["answers"] = answers;
      return answer(id, result);
    } else if (step.contains("result_host_answers")) {
      return answer(id, host_answers);
    } else if (step.contains("error")) {
      return answer_error(id, step["error"]);
    }
  }
  answer_by_default(id, method, params);
}

json scenario_from_environment() {
  const char* text = std::getenv("COMPANION_BRAIN_SCENARIO");
  if (text == nullptr || *text == '\0') return json::object();
  json scenario = json::parse(text, nullptr, false);
  if (!scenario.is_object()) {
    std::fprintf(stderr, "companion-brain: COMPANION_BRAIN_SCENARIO is not a JSON object\n");
    std::exit(2);
  }
  return scenario;
}

}  // namespace

int main() {
  // Kept blocked in every thread, so that a "wait_signal" step can take it with sigwait.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);

  const json scenario = scenario_from_environment();
  std::ofstream record;
  if (const char* path = std::getenv("COMPANION_BRAIN_RECORD"); path != nullptr && *path != '\0') {
    record.open(path, std::ios::app);
  }

  // Standard input is read through the stream's own buffer, not a character at a time through C's: a
  // line costs one read, not one locked call per byte. Nothing else reads it.
  std::ios::sync_with_stdio(false);
  std::map<std::string, long> calls_of;  // calls so far, by method
  std::string line;
  while (std::getline(std::cin, line)) {
    if (record.is_open()) record << line << '\n' << std::flush;
    if (take_relayed_line(line)) continue;
    json message = json::parse(line, nullptr, false);
    if (!message.is_object()) continue;

    if (!message.contains("method")) {  // the core's reply to one of our requests
      if (take_relayed(message)) continue;
      std::lock_guard guard(replies_mutex);
      auto waiting = waiting_replies.find(message.value("id", json()).dump());
      if (waiting != waiting_replies.end()) {
        waiting->second.set_value(message);
        waiting_replies.erase(waiting);
      }
      continue;
    }

    const std::string method = message["method"].is_string() ? message["method"].get<std::string>() : "";
    const json id = message.value("id", json());
    const json params = message.value("params", json());
    if (method == "initialize" || method == "configure") take_locale(params);
    if (method == "cancel" && params.is_object() && params.contains("id") && params["id"].is_string()) {
      std::lock_guard guard(cancel_mutex);
      cancelled.insert(params["id"].get<std::string>());
      cancelled_changed.notify_all();
    }
    if (method == "speech_stop") {
      std::lock_guard guard(speech_mutex);
      ++speech_stops;
      speech_changed.notify_all();
    }
    const long stops_before = stops_so_far();
    if (method == "stand_in.resume") {
      take_resume(id, params);
      continue;
    }
    if (method == "stand_in.host" && params.is_object()) {
      start_relay(id, params);
      continue;
    }
    if (method == "answer_question" && take_answer(id, params)) continue;
    const std::string numbered = method + "#" + std::to_string(++calls_of[method]);
    const std::string& played = scenario.contains(numbered) ? numbered : method;
    if (scenario.contains(played)) {
      for (const json& step : scenario[played]) {
        if (step.is_object() && step.contains("stop_reading")) {
          while (true) ::pause();
        }
      }
      std::thread(play, id, method, params, scenario[played], stops_before).detach();
    } else if (method == "speak") {
      std::thread(speak, id, params, stops_before).detach();
    } else {
      answer_by_default(id, method, params);
    }
  }
  // The core closed our input: leave at once, whatever the call threads are doing.
  std::_Exit(0);
}
