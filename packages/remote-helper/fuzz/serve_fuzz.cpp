// The serve loop on arbitrary bytes delivered in arbitrary reads. Every output line must be one
// compact response object, and the responses must be exactly those the request lines call for,
// in their order, with their ids.
//
// Input layout: byte 0 picks the largest read and bytes 0-1 seed the read lengths; the rest is
// the stream. The stream is filtered first so that no request can reach outside a temporary
// home directory or start anything that outlives the run (see confine()).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "check.h"
#include "json_reader.h"
#include "json_writer.h"
#include "jsonrpc.h"
#include "serve.h"
#include "text.h"

namespace {

using ivra::fuzz::require;
namespace json = ivra::json;

constexpr std::size_t MAX_STREAM = 64 * 1024;

std::string home;  // the temporary home directory of this process
int dev_null = -1;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Keeps requests inside the temporary home and free of lasting effects:
// - escapes that spell ASCII (\u0020-\u007f, \/) are broken, so names and paths can only be
//   spelled with their raw bytes, which the rules below see;
// - strings that start with "/" start with "~/" instead, "~//" and ".." never occur, so every
//   path stays below the home directory;
// - uninstall.apply, stats.subscribe (a thread that outlives the run) and stats.get (a 120 ms
//   first sample) are renamed into unknown methods.
std::string confine(std::string_view raw) {
  std::string s(raw);
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '\\') continue;
    if (s[i + 1] == '/') {
      s[i + 1] = 'x';
    } else if (s[i + 1] == 'u' && i + 5 < s.size() && is_hex(s[i + 2]) && is_hex(s[i + 3]) && is_hex(s[i + 4]) &&
               is_hex(s[i + 5])) {
      const unsigned long cp = std::strtoul(s.substr(i + 2, 4).c_str(), nullptr, 16);
      if (cp >= 0x20 && cp < 0x80) s[i + 1] = 'x';
    }
  }
  replace_all(s, "\"/", "\"~/");
  replace_all(s, "~//", "~/_");  // "~/" joined with an absolute rest would be that rest
  replace_all(s, "..", "._");
  replace_all(s, "uninstall.apply", "uninstall.applx");
  replace_all(s, "subscribe", "subscribx");
  replace_all(s, "stats.get", "stats.gex");
  return s;
}

// What one line calls for: nothing, or a response carrying `id` (and `code` when the loop
// itself refuses the line).
struct Expected {
  json::Value id;
  std::optional<std::int64_t> code;
};

std::optional<Expected> expected_for(std::string_view line) {
  if (!ivra::text::is_utf8(line)) return Expected{nullptr, ivra::code::PARSE_ERROR};
  const std::string_view trimmed = ivra::text::trim_white_space(line);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = json::parse(trimmed);
  if (!parsed.ok()) return Expected{nullptr, ivra::code::PARSE_ERROR};
  auto request = ivra::parse_request(std::move(parsed).value());
  if (!request.ok()) return Expected{request.error().id, request.error().error.code};
  if (!request.value().id) return std::nullopt;
  return Expected{*request.value().id, std::nullopt};
}

std::vector<Expected> expected_responses(std::string_view stream) {
  std::vector<Expected> out;
  while (!stream.empty()) {
    const std::size_t lf = stream.find('\n');
    const std::size_t length = lf == std::string_view::npos ? stream.size() : lf + 1;
    if (auto e = expected_for(stream.substr(0, length))) out.push_back(std::move(*e));
    stream.remove_prefix(length);
  }
  return out;
}

bool is_known_code(std::int64_t c) { return c == -32700 || c == -32600 || c == -32601 || c == -32602 || c == -32000; }

void check_response(std::string_view line, const Expected& expected) {
  auto parsed = json::parse(line);
  require(parsed.ok(), "output line is JSON", line);
  require(json::to_compact(parsed.value()) == line, "output line is compact with sorted keys", line);
  const json::Value& v = parsed.value();
  require(v.is_object(), "output line is an object", line);
  const json::Object& o = v.as_object();
  require(o.size() == 3, "a response has three members", line);
  const json::Value* jsonrpc = v.find("jsonrpc");
  require(jsonrpc != nullptr && jsonrpc->is_string() && jsonrpc->as_string() == "2.0", "jsonrpc 2.0", line);
  const json::Value* id = v.find("id");
  require(id != nullptr, "a response has an id", line);
  require(json::to_compact(*id) == json::to_compact(expected.id), "the id of the line's request",
          std::string(line) + "\nexpected id " + json::to_compact(expected.id));
  const json::Value* error = v.find("error");
  if (error == nullptr) {
    require(v.find("result") != nullptr, "a response has a result or an error", line);
    require(!expected.code, "a refused line is answered with an error", line);
    return;
  }
  require(error->is_object(), "error is an object", line);
  const json::Value* code = error->find("code");
  const json::Value* message = error->find("message");
  const json::Value* data = error->find("data");
  require(code != nullptr && code->is_i64() && is_known_code(code->as_i64()), "a known error code", line);
  require(!expected.code || *expected.code == code->as_i64(), "the loop's own error code", line);
  require(message != nullptr && message->is_string() && !message->as_string().empty(), "a message", line);
  require(error->as_object().size() == (data != nullptr ? 3u : 2u), "error members", line);
  require(data == nullptr || (code->as_i64() == -32000 && data->is_object() && data->find("errno") &&
                              data->find("op") && data->find("path")),
          "only io failures carry data", line);
}

// The stream cut into reads: lengths from 1 to a limit that byte 0 picks.
std::vector<std::string_view> cut(std::string_view stream, std::uint8_t shape, std::uint16_t seed) {
  static constexpr std::size_t LIMITS[] = {1, 2, 7, 64, 512, 4096, 65536, 65536};
  const std::size_t limit = LIMITS[shape >> 5];
  std::uint32_t state = seed * 2654435761u + 1;
  std::vector<std::string_view> reads;
  while (!stream.empty()) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const std::size_t n = std::min<std::size_t>(stream.size(), 1 + state % limit);
    reads.push_back(stream.substr(0, n));
    stream.remove_prefix(n);
  }
  return reads;
}

bool send_message(int fd, std::string_view m) {
  for (;;) {
    if (::send(fd, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size())) return true;
    if (errno != EINTR) return false;
  }
}

// Runs serve over a sequenced-packet socket, which keeps each write a read of its own, with a
// memory file as its output. The output text.
std::string run_serve(const std::vector<std::string_view>& reads) {
  int pair[2];
  require(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
  const int out = ::memfd_create("serve-out", MFD_CLOEXEC);
  require(out >= 0, "memfd_create");

  // Queue what fits without blocking; a writer thread sends the rest while serve reads.
  ::fcntl(pair[1], F_SETFL, O_NONBLOCK);
  std::size_t sent = 0;
  while (sent < reads.size() && send_message(pair[1], reads[sent])) ++sent;
  std::thread writer;
  if (sent < reads.size()) {
    require(errno == EAGAIN || errno == EWOULDBLOCK, "queueing a read", std::strerror(errno));
    ::fcntl(pair[1], F_SETFL, 0);
    writer = std::thread([&reads, sent, fd = pair[1]] {
      for (std::size_t i = sent; i < reads.size() && send_message(fd, reads[i]); ++i) {
      }
      ::shutdown(fd, SHUT_WR);
    });
  } else {
    ::shutdown(pair[1], SHUT_WR);
  }

  auto served = ivra::serve(pair[0], std::make_shared<ivra::OutputChannel>(out), dev_null);
  require(served.ok(), "serve ends with the input", served.ok() ? "" : served.error().text());
  ::close(pair[0]);  // a writer still blocked gets EPIPE
  if (writer.joinable()) writer.join();
  ::close(pair[1]);

  std::string text;
  const off_t size = ::lseek(out, 0, SEEK_END);
  text.resize(static_cast<std::size_t>(size));
  require(::pread(out, text.data(), text.size(), 0) == size, "reading the output back");
  ::close(out);
  return text;
}

void make_home() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ivra-fuzz-home-XXXXXX").string();
  require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  home = pattern;
  namespace fs = std::filesystem;
  const fs::path h(home);
  auto write = [](const fs::path& p, std::string_view content) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    require(fd >= 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()),
            "writing the home tree", p.string());
    ::close(fd);
  };
  write(h / "a.txt", "hello, world\n");
  write(h / "empty", "");
  write(h / "bytes", std::string_view("\x00\xff\xfe\x1b[31m\n\x80", 9));
  write(h / ".hidden", "dot\n");
  write(h / "n\xff\x1b\x07\nx", "odd name\n");
  fs::create_directories(h / "d" / "e");
  write(h / "d" / "x", std::string(5000, 'x'));
  fs::create_symlink("a.txt", h / "link");
  fs::create_symlink("nope", h / "dangling");
  fs::create_symlink("loop", h / "loop");
  fs::create_symlink("d", h / "dirlink");
  write(h / "locked", "no\n");
  ::chmod((h / "locked").c_str(), 0);
  fs::create_directory(h / "shut");
  ::chmod((h / "shut").c_str(), 0);
  ::setenv("HOME", home.c_str(), 1);
}

void remove_home() {
  ::chmod((home + "/shut").c_str(), 0700);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  dev_null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  make_home();
  std::atexit(remove_home);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size - 2 > MAX_STREAM) return 0;
  const std::string stream = confine(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
  const std::vector<Expected> expected = expected_responses(stream);
  const std::string output = run_serve(cut(stream, data[0], static_cast<std::uint16_t>(data[0] | data[1] << 8)));

  require(output.empty() || output.back() == '\n', "output ends with a whole line", output);
  std::size_t count = 0;
  for (std::string_view rest = output; !rest.empty(); ++count) {
    const std::size_t lf = rest.find('\n');
    require(count < expected.size(), "no more responses than the lines call for", output);
    check_response(rest.substr(0, lf), expected[count]);
    rest.remove_prefix(lf + 1);
  }
  require(count == expected.size(), "a response for every line that calls for one", output);
  return 0;
}
