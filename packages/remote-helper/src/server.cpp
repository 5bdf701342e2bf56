/*
 * Runs a JSON-RPC helper over a pair of descriptors: request lines are read, checked, dispatched
 * through a method table and answered one at a time, in order. serve cuts the input into lines,
 * answer_line turns a line into response text, and OutputChannel::write_line sends it. A
 * subscription adds a detached thread that writes snapshots through the same channel, so the
 * channel's lock keeps lines whole; the interval it shares with the handlers is atomic and the
 * path is guarded by a mutex. The rest reads parameters and collects the host facts for hello.
 */
#include "server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "fsops.h"
#include "install.h"
#include "stats/platform.h"
#include "text.h"
#include "version.h"

namespace ivra {
namespace {

// Bytes taken from standard input per read; a line may span many reads.
constexpr std::size_t READ_CHUNK = 64 * 1024;

// Waits until `fd` is ready, for descriptors that were handed to us in non-blocking mode.
void wait_for(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  // The timeout of -1 blocks for as long as it takes. A poll error other than EINTR just returns,
  // and the caller's next read or write meets the descriptor's state itself.
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// Reads what is there; 0 at the end of input. EBADF counts as the end: standard input was
// never open.
Expected<std::size_t, OsError> read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = ::read(fd, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EBADF) return std::size_t{0};
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_for(fd, POLLIN);
      continue;
    }
    return OsError::from_errno(errno);
  }
}

// Writes all of `text` to `fd`; for diagnostics whose failure has nowhere to be reported.
void write_diagnostic(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A write may take only part of the text, so the next one starts where this one stopped.
    done += static_cast<std::size_t>(n);
  }
}

// Appends to the buffer of a line that spans reads. The first spill reserves room for the
// longest line at once: untouched pages cost nothing, while doubling would copy megabytes.
void append_line_part(std::string& pending, std::string_view part) {
  // Callers keep the total within MAX_LINE_BYTES, because a longer line is marked over-long before
  // it gets here. After the first reserve this test therefore stays false, and the buffer is not
  // moved again.
  if (pending.size() + part.size() > pending.capacity()) pending.reserve(MAX_LINE_BYTES);
  pending.append(part);
}

RpcError parse_error(std::string message) {
  return RpcError{code::PARSE_ERROR, std::move(message), std::nullopt};
}

// The response to one line, with what its text leaves out: large raw values of the result,
// written from where they lie.
struct Answer {
  json::Value result;  // owns the spilled texts until the line is written
  std::string text;
  std::vector<json::Spill> spills;
};

// Fills `answer` with the response to one request line (line feed included); false for a blank
// line and for a notification, which get none.
bool answer_line(ServeSession& session, std::string_view line, bool overlong, int err_fd, Answer& answer) {
  const json::Value no_id;
  // A failure is still a response, so this returns true and the caller can return its result
  // directly.
  auto fail = [&](const json::Value& id, const RpcError& error) {
    answer.text = error_response(id, error);
    return true;
  };
  // This must come before any look at the content: for an over-long line the caller passes only a
  // leftover piece, not the whole text.
  if (overlong) {
    return fail(no_id, parse_error("request line exceeds " + std::to_string(MAX_LINE_BYTES) + " bytes"));
  }
  if (auto bad = text::check_utf8(line)) {
    return fail(no_id, parse_error("input is not valid UTF-8: " + bad->message()));
  }
  std::string_view trimmed = text::trim_white_space(line);
  if (trimmed.empty()) return false;

  auto parsed = json::parse(trimmed);
  if (!parsed.ok()) return fail(no_id, parse_error("invalid JSON: " + parsed.error().text()));

  auto request = parse_request(std::move(parsed).value());
  // From here on the error brings its own id, since the JSON was readable; the failures above
  // answer with a null id.
  if (!request.ok()) return fail(request.error().id, request.error().error);

  Request& r = request.value();
  Result<json::Value> result = dispatch(session, r.method, r.params);
  // A request without an id is carried out all the same; only its response is dropped, so a
  // failure can be told nowhere but on err_fd.
  if (!r.id) {
    if (!result.ok()) {
      write_diagnostic(err_fd, "ivra-helper: notification " + r.method + " failed: " +
                                   result.error().text() + "\n");
    }
    return false;
  }
  if (!result.ok()) return fail(*r.id, result.error());
  // The result moves to its final place before the text is built, because the spills refer to
  // bytes inside it; moving or changing it afterwards could leave them dangling.
  answer.result = std::move(result).value();
  answer.text = success_response(*r.id, answer.result, answer.spills);
  return true;
}

const json::Value* member(const json::Value& params, std::string_view name) {
  return params.is_object() ? params.find(name) : nullptr;
}

std::string ipv4_text(const unsigned char (&b)[4]) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(b[i]);
  }
  return out;
}

// The address text `hello` lists, or nothing for loopback, unspecified, multicast and IPv6
// link-local addresses and for other families.
std::optional<std::string> listed_address(const struct sockaddr* address) {
  if (address->sa_family == AF_INET) {
    // The address bytes are copied out in network order, so b[0] is the first number of the dotted
    // form whatever the host's byte order.
    unsigned char b[4];
    std::memcpy(b, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    if ((b[0] | b[1] | b[2] | b[3]) == 0 || b[0] == 127 || (b[0] >= 224 && b[0] <= 239)) {
      return std::nullopt;
    }
    return ipv4_text(b);
  }
  if (address->sa_family == AF_INET6) {
    unsigned char b[16];
    std::memcpy(b, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
    bool zero_prefix = std::all_of(b, b + 15, [](unsigned char c) { return c == 0; });
    if (zero_prefix && (b[15] == 0 || b[15] == 1)) return std::nullopt;  // :: and ::1
    if (b[0] == 0xff) return std::nullopt;                                 // multicast
    // The mask keeps the top two bits of the second byte, so fe80 to febf match: 0x9a & 0xc0 is
    // 0x80, while 0xc0 & 0xc0 is not.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return std::nullopt;        // fe80::/10
    return ipv6_text(b);
  }
  return std::nullopt;
}

json::Array interface_addresses() {
  json::Array addrs;
  struct ifaddrs* list = nullptr;
  // Failure to list the interfaces is not reported: hello then simply shows no addresses.
  if (::getifaddrs(&list) != 0) return addrs;
  for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, which listed_address would dereference.
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0 || entry->ifa_addr == nullptr) continue;
    std::optional<std::string> address = listed_address(entry->ifa_addr);
    if (!address) continue;
    json::Value value(std::move(*address));
    // An address carried by several interfaces is listed once, at its first position.
    if (std::find(addrs.begin(), addrs.end(), value) == addrs.end()) addrs.push_back(std::move(value));
  }
  ::freeifaddrs(list);
  return addrs;
}

// The platform this executable was built for.
constexpr std::string_view build_os() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

constexpr std::string_view build_arch() {
#if defined(__aarch64__)
  return "aarch64";
#elif defined(__x86_64__)
  return "x86_64";
#else
  return "unknown";
#endif
}

// Every entry has the same handler signature; the lambdas adapt functions that need no session, or
// in the case of hello no params either. dispatch searches this table, so a new method becomes
// callable by adding a row.
const Method METHODS[] = {
    {"hello", [](const json::Value&, ServeSession&) -> Result<json::Value> { return hello(); }},
    {"fs.list", [](const json::Value& p, ServeSession&) { return list_dir(p); }},
    {"fs.stat", [](const json::Value& p, ServeSession&) { return stat_path(p); }},
    {"fs.read", [](const json::Value& p, ServeSession&) { return read_file(p); }},
    {"stats.get", stats_get},
    {"stats.subscribe", stats_subscribe},
    {"uninstall.plan", [](const json::Value& p, ServeSession&) { return uninstall_plan_method(p); }},
    {"uninstall.apply", [](const json::Value& p, ServeSession&) { return uninstall_apply_method(p); }},
};

}  // namespace

// Gathers the pieces without copying them and writes them with writev, resuming after partial
// writes. The line and the spilled texts must stay alive and unchanged until this returns.
Expected<void, OsError> OutputChannel::write_line(std::string_view line,
                                                  std::span<const json::Spill> spills) {
  // The line in pieces: the text around each spilled value, the value itself, a line feed.
  static constexpr char LF = '\n';
  std::vector<struct iovec> parts;
  // Upper bound: each spill adds itself and the text before it, then come the tail and the line
  // feed. One spill gives at most 4 parts.
  parts.reserve(2 * spills.size() + 2);
  // The const_cast only satisfies iovec's field type; writev reads from these bytes and does not
  // change them.
  auto add = [&parts](std::string_view piece) {
    if (!piece.empty()) parts.push_back({const_cast<char*>(piece.data()), piece.size()});
  };
  std::size_t from = 0;
  // Offsets count bytes of `line`, without the spilled texts, and must not decrease. For line "ab"
  // and a spill "X" at offset 1 the parts are "a", "X", "b" and the line feed.
  for (const json::Spill& spill : spills) {
    add(line.substr(from, spill.offset - from));
    add(spill.text);
    from = spill.offset;
  }
  add(line.substr(from));
  add(std::string_view(&LF, 1));

  // Held until the last byte is out, even across waits for a full pipe, so that a tick and an
  // answer cannot mix within a line.
  std::lock_guard<std::mutex> guard(lock_);
  std::size_t first = 0;
  while (first < parts.size()) {
    // writev rejects more than IOV_MAX parts in a call, so a longer list goes out over several
    // rounds.
    const auto count = static_cast<int>(std::min<std::size_t>(parts.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd_, parts.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_for(fd_, POLLOUT);
        continue;
      }
      return OsError::from_errno(errno);
    }
    auto written = static_cast<std::size_t>(n);
    // Skips the parts that went out whole, then trims the one cut in the middle. With parts of 5
    // and 10 bytes and 8 written, the first is dropped and the second continues at its byte 3 with
    // 7 left.
    while (first < parts.size() && written >= parts[first].iov_len) {
      written -= parts[first].iov_len;
      ++first;
    }
    if (first < parts.size()) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + written;
      parts[first].iov_len -= written;
    }
  }
  return {};
}

std::span<const Method> method_table() { return METHODS; }

Result<json::Value> dispatch(ServeSession& session, std::string_view method, const json::Value& params) {
  // Checked before the lookup, so positional params get this answer even with an unknown method
  // name. Other non-object params pass, and the parameter readers treat every member as absent.
  if (params.is_array()) {
    return params_error("params must be an object; positional params are not supported");
  }
  for (const Method& m : METHODS) {
    if (m.name == method) return m.handler(params, session);
  }
  return RpcError{code::METHOD_NOT_FOUND, "unknown method: " + std::string(method), std::nullopt};
}

Expected<void, OsError> serve(int in_fd, std::shared_ptr<OutputChannel> output, int err_fd) {
  ServeSession session(std::move(output));
  std::vector<char> buffer(READ_CHUNK);
  std::string pending;           // the start of a line that spans reads
  std::size_t line_length = 0;   // bytes of the current line so far, kept or not
  bool overlong = false;         // an over-long line is counted to its line feed, never kept

  // Answers one line; false once the reader of the output has gone.
  auto finish_line = [&](std::string_view line) -> Expected<bool, OsError> {
    Answer answer;
    // The line may be a view into `pending`, so `pending` is cleared only after this call.
    bool respond = answer_line(session, line, overlong, err_fd, answer);
    pending.clear();
    line_length = 0;
    overlong = false;
    if (!respond) return true;
    auto written = session.output->write_line(answer.text, answer.spills);
    if (written.ok()) return true;
    // EPIPE means nobody reads the answers any more, which ends the loop as a success rather than
    // an error.
    if (written.error().errnum == EPIPE) return false;
    return std::move(written).error();
  };

  for (;;) {
    ASSIGN_OR_RETURN(std::size_t got, read_some(in_fd, buffer.data(), buffer.size()));
    if (got == 0) {
      // The last line may lack its line feed and is still answered. The count is tested and not
      // `pending`, which is empty for an over-long line.
      if (line_length > 0) {
        auto outcome = finish_line(pending);
        if (!outcome.ok()) return std::move(outcome).error();
      }
      return {};
    }
    std::string_view chunk(buffer.data(), got);
    while (!chunk.empty()) {
      const void* lf = std::memchr(chunk.data(), '\n', chunk.size());
      std::size_t piece_length =
          lf == nullptr ? chunk.size() : static_cast<const char*>(lf) - chunk.data() + 1;
      std::string_view piece = chunk.substr(0, piece_length);
      chunk.remove_prefix(piece_length);
      line_length += piece_length;
      // A line of exactly 4194304 bytes still passes; one more byte marks it. What was kept is
      // dropped at once, and later pieces are only counted.
      if (line_length > MAX_LINE_BYTES && !overlong) {
        overlong = true;
        pending.clear();
      }
      if (lf == nullptr) {
        // The line goes on in the next read, which overwrites the chunk buffer, so the piece has
        // to be copied.
        if (!overlong) append_line_part(pending, piece);
        continue;
      }
      std::string_view line = piece;  // the whole line sits in this read: no copy
      if (!pending.empty() && !overlong) {
        append_line_part(pending, piece);
        line = pending;
      }
      auto outcome = finish_line(line);
      if (!outcome.ok()) return std::move(outcome).error();
      if (!outcome.value()) return {};
    }
  }
}

Result<std::string> require_path(const json::Value& params) {
  const json::Value* path = member(params, "path");
  if (path == nullptr) return params_error("missing required param: path");
  if (!path->is_string()) return params_error("path must be a string");
  return path->as_string();
}

Result<std::optional<std::string>> optional_path(const json::Value& params) {
  const json::Value* path = member(params, "path");
  if (path == nullptr || path->is_null()) return std::optional<std::string>();
  if (!path->is_string()) return params_error("path must be a string");
  return std::optional<std::string>(path->as_string());
}

Result<bool> optional_bool(const json::Value& params, std::string_view name) {
  const json::Value* value = member(params, name);
  if (value == nullptr || value->is_null()) return false;
  if (!value->is_bool()) return params_error(std::string(name) + " must be a boolean");
  return value->as_bool();
}

Result<std::uint64_t> optional_u64(const json::Value& params, std::string_view name,
                                   std::uint64_t fallback) {
  const json::Value* value = member(params, name);
  if (value == nullptr || value->is_null()) return fallback;
  if (value->is_u64()) return value->as_u64();
  if (value->is_number()) return params_error(std::string(name) + " must be a non-negative integer");
  return params_error(std::string(name) + " must be a number");
}

std::string read_hostname() {
  char name[256] = {};
  if (::gethostname(name, sizeof name) != 0) return "unknown";
  // gethostname need not end a truncated name with a NUL, hence the bounded length.
  std::string_view bytes(name, ::strnlen(name, sizeof name));
  // The name goes into a JSON string, so bytes that are not UTF-8 cannot be passed on.
  if (bytes.empty() || !text::is_utf8(bytes)) return "unknown";
  return std::string(bytes);
}

std::string ipv6_text(const unsigned char (&b)[16]) {
  static constexpr unsigned char MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, MAPPED_PREFIX, 12) == 0) {
    const unsigned char v4[4] = {b[12], b[13], b[14], b[15]};
    return "::ffff:" + ipv4_text(v4);
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  // The longest run of two or more zero groups, the first of equally long ones.
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i adds the last step, so the next group handled is the first after the
      // run.
      i += best_length - 1;
      continue;
    }
    // No colon at the very start or right after "::", which already ends in one.
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (groups[i] >> shift) & 0xf;
      // Leading zeros are left out, but the last digit is always written: 0x0db8 gives "db8" and 0
      // gives "0".
      if (digit != 0 || started || shift == 0) {
        out += HEX[digit];
        started = true;
      }
    }
  }
  return out;
}

json::Value hello() {
  json::Array caps{"stats", "fs"};
  // An unknown home directory is no error here; the "shim" capability is just not announced.
  if (auto home = home_dir(); home.ok()) {
    const std::string shim = install_layout(install_dir(home.value())).shim;
    struct stat status;
    // stat follows symbolic links, so a link to a regular file counts as well.
    if (::stat(shim.c_str(), &status) == 0 && S_ISREG(status.st_mode)) caps.emplace_back("shim");
  }
  json::Object result;
  result.emplace("addrs", interface_addresses());
  result.emplace("arch", build_arch());
  result.emplace("caps", std::move(caps));
  result.emplace("hostname", read_hostname());
  result.emplace("os", build_os());
  result.emplace("version", VERSION);
  return result;
}

// ---- statistics handlers ----

namespace {

constexpr std::uint64_t DEFAULT_TICK_MS = 1000;
constexpr std::uint64_t MIN_TICK_MS = 250;
constexpr std::uint64_t MAX_TICK_MS = 3'600'000;
// Also the longest a paused tick thread sleeps before it looks at the interval again.
constexpr std::uint64_t PAUSED_POLL_MS = 200;

// The body of the tick thread: a snapshot every interval as a stats.tick notification, until a
// write to the output fails. A failed sample is one line on standard error.
void run_tick_loop(std::shared_ptr<std::atomic<std::uint64_t>> interval_ms, std::shared_ptr<TickPath> tick_path,
                   std::shared_ptr<OutputChannel> output) {
  // The thread is detached and may outlive the session, so it owns shared pointers to all it uses
  // and holds no reference to the session.
  const stats::Platform& platform = stats::host_platform();
  stats::CpuBaseline baseline;  // the thread's own, never shared with stats.get
  for (;;) {
    std::uint64_t interval = interval_ms->load(std::memory_order_acquire);
    if (interval == 0) {
      stats::sleep_fully(platform, PAUSED_POLL_MS);
      continue;
    }
    stats::sleep_fully(platform, interval);
    // Looks again after the sleep, so a pause that arrived meanwhile suppresses this tick. A
    // changed non-zero interval takes effect from the next sleep.
    if (interval_ms->load(std::memory_order_acquire) == 0) continue;
    std::optional<std::string> path;
    {
      // Only the copy is made under the lock; sampling may be slow and must not hold up a
      // subscribe request.
      std::lock_guard<std::mutex> guard(tick_path->lock);
      path = tick_path->path;
    }
    Result<stats::StatsSnapshot> snapshot = stats::sample_stats(platform, path, baseline);
    if (!snapshot.ok()) {
      write_diagnostic(STDERR_FILENO, "ivra-helper: stats.tick failed: " + snapshot.error().text() + "\n");
      continue;
    }
    if (!output->write_line(notification("stats.tick", stats::stats_to_json(snapshot.value()))).ok()) return;
  }
}

}  // namespace

Result<json::Value> stats_get(const json::Value& params, ServeSession& session) {
  ASSIGN_OR_RETURN(std::optional<std::string> path, optional_path(params));
  // The baseline lives in the session and is handed to each stats.get sample, apart from the one
  // the tick thread uses.
  ASSIGN_OR_RETURN(stats::StatsSnapshot snapshot,
                   stats::sample_stats(stats::host_platform(), path, session.cpu_baseline));
  return stats::stats_to_json(snapshot);
}

Result<json::Value> stats_subscribe(const json::Value& params, ServeSession& session) {
  // Both parameters are read before anything is stored, so a refused request leaves the current
  // subscription as it was.
  ASSIGN_OR_RETURN(std::uint64_t interval, optional_u64(params, "interval_ms", DEFAULT_TICK_MS));
  ASSIGN_OR_RETURN(std::optional<std::string> path, optional_path(params));
  // Zero bypasses the clamp because it means pause; 100 becomes 250.
  if (interval != 0) interval = std::clamp(interval, MIN_TICK_MS, MAX_TICK_MS);
  {
    std::lock_guard<std::mutex> guard(session.tick_path->lock);
    session.tick_path->path = std::move(path);
  }
  session.tick_interval_ms->store(interval, std::memory_order_release);
  // Later calls reuse the running thread through the shared interval and path. Pausing before any
  // subscription starts no thread.
  if (interval != 0 && !session.tick_thread_started) {
    try {
      std::thread(run_tick_loop, session.tick_interval_ms, session.tick_path, session.output).detach();
    } catch (const std::system_error& e) {
      // No thread runs, so the stored interval must not claim one does.
      session.tick_interval_ms->store(0, std::memory_order_release);
      return host_error("cannot start the statistics thread: " + OsError::from_errno(e.code().value()).text());
    }
    session.tick_thread_started = true;
  }
  json::Object result;
  // Reports the interval after clamping, so the client learns the value in force.
  result.emplace("interval_ms", interval);
  result.emplace("ok", true);
  return json::Value(std::move(result));
}

}  // namespace ivra
