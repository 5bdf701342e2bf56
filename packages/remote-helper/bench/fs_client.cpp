// The file-method benchmark client: drives `ivra-helper serve` over pipes with several requests
// in flight, decodes every response (entries walked, Base64 decoded and checked against the
// file), and times other programs the same way for comparison. Prints figures; asserts nothing.
//
//   fs-bench-client list HELPER DIR RUNS              fs.list of DIR, RUNS times in one serve; best_s
//                                                    includes decoding the answer, answer_best_s
//                                                    ends at its last byte
//   fs-bench-client read HELPER FILE WINDOW INFLIGHT RUNS
//                                                    FILE in fs.read windows, INFLIGHT at once, RUNS
//                                                    passes in one serve
//   fs-bench-client time RUNS PROGRAM [ARGS...]       PROGRAM run RUNS times, output discarded
//
// Every line of output is "key value ..." so the script can pick figures out of it.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper_process.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fs-bench-client: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A running `HELPER serve` with pipes to its standard input and output, on the shared client,
// which only moves bytes and finds line feeds: the JSON and Base64 below are this program's own.
struct Helper {
  ivra::client::HelperProcess process;

  explicit Helper(const std::string& program)
      : process(
            {.program = program, .args = {"serve"}, .errors = ivra::client::Errors::Inherit, .read_buffer = 8 << 20}) {
    if (!process.start_error().empty()) die(process.start_error());
    // Big responses: a larger pipe means fewer wake-ups on both sides, as a socket would give.
    ::fcntl(process.output_fd(), F_SETPIPE_SZ, 1 << 20);
  }

  void send(const std::string& line) {
    if (process.send(line) != line.size()) die("write to the helper");
  }

  // The next line; a returned view stays valid until the next call.
  std::string_view next_line() {
    const std::optional<std::string_view> line = process.read_line();
    if (!line) die("the helper closed its output");
    return *line;
  }

  // User plus system CPU seconds used so far, all threads: the process's CPU clock, which counts
  // in nanoseconds where /proc/PID/stat counts in clock ticks (10 ms, too coarse for a listing
  // of a thousand entries).
  double cpu_seconds() const {
    clockid_t clock{};
    struct timespec now {};
    if (::clock_getcpuclockid(process.pid(), &clock) != 0 || ::clock_gettime(clock, &now) != 0) return -1;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }

  // Peak resident set so far, from /proc (kB), or -1.
  long peak_rss_kb() const {
    std::ifstream status("/proc/" + std::to_string(process.pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
  }

  // Closes its input and waits; the child's own peak resident set from the kernel (kB).
  long finish() {
    struct rusage usage {};
    process.finish(&usage);
    return usage.ru_maxrss;
  }
};

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string request(std::uint64_t id, const char* method, const std::string& params) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params +
         "}\n";
}

// ---- a small pull parser for the listing: enough JSON to walk every member of every entry ----

struct Cursor {
  const char* p;
  const char* end;

  void expect(char c) {
    if (p == end || *p != c) die(std::string("bad response: expected ") + c);
    ++p;
  }
  bool take(char c) {
    if (p != end && *p == c) {
      ++p;
      return true;
    }
    return false;
  }
  // A string's content into `out`, escapes decoded (\uXXXX kept as the code unit's low byte:
  // only the length matters here).
  void string(std::string& out) {
    expect('"');
    out.clear();
    for (;;) {
      const char* run = p;
      while (p != end && *p != '"' && *p != '\\') ++p;
      out.append(run, static_cast<std::size_t>(p - run));
      if (p == end) die("bad response: open string");
      if (*p++ == '"') return;
      if (p == end) die("bad response: open escape");
      char e = *p++;
      if (e == 'u') {
        if (end - p < 4) die("bad response: short \\u");
        unsigned v = 0;
        std::from_chars(p, p + 4, v, 16);
        out += static_cast<char>(v & 0xff);
        p += 4;
      } else {
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      }
    }
  }
  std::int64_t integer() {
    std::int64_t v = 0;
    auto r = std::from_chars(p, end, v);
    if (r.ec != std::errc()) die("bad response: number");
    p = r.ptr;
    return v;
  }
};

struct ListFigures {
  std::uint64_t entries = 0;
  std::uint64_t name_bytes = 0;
  std::uint64_t size_sum = 0;
};

// Walks {"id":..,"jsonrpc":"2.0","result":{"entries":[{...},...]}} member by member.
ListFigures walk_listing(std::string_view line) {
  const std::string_view head = "\"result\":{\"entries\":[";
  std::size_t at = line.find(head);
  if (at == std::string_view::npos) die("not a listing: " + std::string(line.substr(0, 200)));
  Cursor c{line.data() + at + head.size(), line.data() + line.size()};
  ListFigures figures;
  std::string key, value;
  if (c.take(']')) return figures;
  do {
    c.expect('{');
    do {
      c.string(key);
      c.expect(':');
      if (*c.p == '"') {
        c.string(value);
        if (key == "name") figures.name_bytes += value.size();
      } else {
        std::int64_t n = c.integer();
        if (key == "size") figures.size_sum += static_cast<std::uint64_t>(n);
      }
    } while (c.take(','));
    c.expect('}');
    ++figures.entries;
  } while (c.take(','));
  c.expect(']');
  return figures;
}

int run_list(const std::string& helper_path, const std::string& dir, int runs) {
  Helper helper(helper_path);
  const std::string params = "{\"path\":" + json_string(dir) + "}";
  std::vector<double> times, answer_times;
  ListFigures figures;
  std::size_t response_bytes = 0;
  const double cpu_before = helper.cpu_seconds();
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    helper.send(request(static_cast<std::uint64_t>(i + 1), "fs.list", params));
    std::string_view line = helper.next_line();
    answer_times.push_back(seconds_since(start));  // the helper's part: the whole line is here
    figures = walk_listing(line);
    times.push_back(seconds_since(start));
    response_bytes = line.size() + 1;
  }
  const double cpu = (helper.cpu_seconds() - cpu_before) / runs;
  const long hwm = helper.peak_rss_kb();
  helper.finish();
  std::sort(times.begin(), times.end());
  std::sort(answer_times.begin(), answer_times.end());
  std::printf(
      "entries %llu\nresponse_bytes %zu\nbest_s %.6f\nmedian_s %.6f\nanswer_best_s %.6f\ncpu_s %.6f\n"
      "peak_rss_kb %ld\n",
      static_cast<unsigned long long>(figures.entries), response_bytes, times.front(), times[times.size() / 2],
      answer_times.front(), cpu, hwm);
  return 0;
}

// ---- fs.read: Base64 decoded with AVX2 where the CPU has it, else a pair table ----

#if defined(__x86_64__)
// 0xFF in each byte of `c` from `low` to `high` (ASCII; bytes from 0x80 compare as negative).
__attribute__((target("avx2"))) inline __m256i in_range(__m256i c, char low, char high) {
  return _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(static_cast<char>(low - 1))),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(high + 1)), c));
}

// Decodes 32 characters to 24 bytes per step while at least `min_left` characters stay behind,
// storing 32 bytes per step (`out` needs 8 bytes of slack). Returns the characters taken, or
// -1 when one of them is outside the alphabet.
__attribute__((target("avx2"))) long decode_avx2(const unsigned char* in, std::size_t n, std::size_t min_left,
                                                 unsigned char* out) {
  // What to add to a character to get its 6-bit value, by its high nibble ('/' moved to slot 1).
  const __m256i roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                        0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i gather = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                          2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  __m256i bad = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 + min_left <= n; i += 32, out += 24) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
    const __m256i ok = _mm256_or_si256(
        _mm256_or_si256(in_range(c, 'A', 'Z'), in_range(c, 'a', 'z')),
        _mm256_or_si256(in_range(c, '0', '9'), _mm256_or_si256(slash, _mm256_cmpeq_epi8(c, _mm256_set1_epi8('+')))));
    bad = _mm256_or_si256(bad, _mm256_xor_si256(ok, _mm256_set1_epi8(-1)));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(c, 4), _mm256_set1_epi8(0x0F));
    const __m256i values = _mm256_add_epi8(c, _mm256_shuffle_epi8(roll, _mm256_add_epi8(high, slash)));
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i packed =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, gather), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
  }
  return _mm256_movemask_epi8(bad) != 0 ? -1 : static_cast<long>(i);
}
#endif

struct Base64Decoder {
  std::vector<std::uint16_t> pairs = std::vector<std::uint16_t>(65536, 0xffff);
  std::int8_t single[256];
#if defined(__x86_64__)
  bool has_avx2 = __builtin_cpu_supports("avx2");
#endif

  Base64Decoder() {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::memset(single, -1, sizeof single);
    for (int i = 0; i < 64; ++i) single[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    for (int a = 0; a < 64; ++a) {
      for (int b = 0; b < 64; ++b) {
        const unsigned key = (static_cast<unsigned char>(alphabet[a]) << 8) | static_cast<unsigned char>(alphabet[b]);
        pairs[key] = static_cast<std::uint16_t>((a << 6) | b);
      }
    }
  }

  // Decodes `text` (padded) to `out`, which has 32 bytes of slack; the byte count, or -1 when it
  // is not Base64.
  long decode(std::string_view text, unsigned char* out) const {
    if (text.size() % 4 != 0) return -1;
    if (text.empty()) return 0;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t groups = text.size() / 4 - 1;  // the last group may hold padding
    unsigned bad = 0;
    unsigned char* o = out;
#if defined(__x86_64__)
    if (has_avx2) {
      const long taken = decode_avx2(in, text.size(), 4, out);
      if (taken < 0) return -1;
      in += taken;
      o += taken / 4 * 3;
      groups -= static_cast<std::size_t>(taken) / 4;
    }
#endif
    for (std::size_t g = 0; g < groups; ++g, in += 4, o += 3) {
      const unsigned hi = pairs[(in[0] << 8) | in[1]];
      const unsigned lo = pairs[(in[2] << 8) | in[3]];
      bad |= (hi | lo) & 0xf000;
      const unsigned v = (hi << 12) | lo;
      o[0] = static_cast<unsigned char>(v >> 16);
      o[1] = static_cast<unsigned char>(v >> 8);
      o[2] = static_cast<unsigned char>(v);
    }
    int values[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      if (in[k] == '=' && k >= 2) {
        values[k] = 0;
        ++pad;
      } else {
        values[k] = single[in[k]];
        if (values[k] < 0 || pad > 0) return -1;
      }
    }
    const unsigned v = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    for (int k = 0; k < 3 - pad; ++k) *o++ = static_cast<unsigned char>(v >> (16 - 8 * k));
    if (bad != 0) return -1;
    return o - out;
  }
};

// A position-dependent digest of bytes, to check that what came back is the file.
struct Digest {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL;
  void add(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      h = ((h << 5) | (h >> 59)) ^ w;
    }
    for (; i < n; ++i) h = ((h << 5) | (h >> 59)) ^ p[i];
  }
};

std::uint64_t file_digest(const std::string& path, std::size_t window) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) die("open " + path);
  std::vector<unsigned char> buffer(window);
  Digest d;
  for (;;) {
    std::size_t got = 0;
    while (got < window) {
      ssize_t n = ::read(fd, buffer.data() + got, window - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    d.add(buffer.data(), got);  // digested per window, as the decoded responses are
    if (got < window) break;
  }
  ::close(fd);
  return d.h;
}

int run_read(const std::string& helper_path, const std::string& file, std::size_t window, int inflight, int runs) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) die("stat " + file);
  const auto size = static_cast<std::uint64_t>(status.st_size);
  const std::uint64_t windows = std::max<std::uint64_t>(1, (size + window - 1) / window);
  const std::uint64_t expected = file_digest(file, window);

  Base64Decoder decoder;
  std::vector<unsigned char> bytes(window + 32);
  Helper helper(helper_path);
  const std::string path = json_string(file);
  std::uint64_t id = 0;
  auto send_window = [&](std::uint64_t k) {
    helper.send(request(++id, "fs.read",
                        "{\"path\":" + path + ",\"offset\":" + std::to_string(k * window) +
                            ",\"len\":" + std::to_string(window) + "}"));
  };
  // One pass over the whole file; whether every byte and every eof came back right.
  auto read_all = [&]() {
    Digest digest;
    std::uint64_t sent = 0, received = 0, total = 0;
    bool eof_right = true;  // false on every window but the last, true on the last
    for (; sent < windows && sent < static_cast<std::uint64_t>(inflight); ++sent) send_window(sent);
    while (received < windows) {
      std::string_view line = helper.next_line();
      const std::string_view head = "\"result\":{\"data\":\"";
      std::size_t at = line.find(head);
      if (at == std::string_view::npos) die("not a read result: " + std::string(line.substr(0, 300)));
      const std::size_t data_start = at + head.size();
      const std::size_t data_end = line.find('"', data_start);
      long n = decoder.decode(line.substr(data_start, data_end - data_start), bytes.data());
      if (n < 0) die("bad Base64 in window " + std::to_string(received));
      digest.add(bytes.data(), static_cast<std::size_t>(n));
      total += static_cast<std::uint64_t>(n);
      const bool eof = line.compare(data_end, 12, "\",\"eof\":true") == 0;
      ++received;
      if (eof != (received == windows)) eof_right = false;
      if (sent < windows) send_window(sent++);
    }
    return total == size && digest.h == expected && eof_right;
  };
  std::vector<double> times;
  bool matches = true;
  const double cpu_before = helper.cpu_seconds();
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    matches = read_all() && matches;
    times.push_back(seconds_since(start));
  }
  const double cpu = (helper.cpu_seconds() - cpu_before) / runs;
  std::sort(times.begin(), times.end());
  const long hwm = helper.peak_rss_kb();
  const long maxrss = helper.finish();
  const double mb = static_cast<double>(size) / 1e6;
  std::printf(
      "bytes %llu\nbest_s %.6f\nmb_per_s %.1f\nmedian_mb_per_s %.1f\ncpu_s %.6f\nmatches %s\n"
      "peak_rss_kb %ld\nmaxrss_kb %ld\n",
      static_cast<unsigned long long>(size), times.front(), mb / times.front(), mb / times[times.size() / 2], cpu,
      matches ? "yes" : "no", hwm, maxrss);
  return 0;
}

// ---- other programs, timed the same way ----

int run_time(int runs, char** argv) {
  ivra::client::StartOptions start{
      .program = argv[0], .output_path = "/dev/null", .errors = ivra::client::Errors::Inherit};
  for (char** arg = argv + 1; *arg != nullptr; ++arg) start.args.emplace_back(*arg);
  std::vector<double> times, cpu;
  long maxrss = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start_time = Clock::now();
    ivra::client::HelperProcess program(start);
    if (!program.start_error().empty()) die(program.start_error());
    struct rusage usage {};
    const int status = program.finish(&usage);  // its input ends at once, as /dev/null's would
    times.push_back(seconds_since(start_time));
    cpu.push_back(static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
    maxrss = std::max(maxrss, usage.ru_maxrss);
    if (status != 0) die(std::string(argv[0]) + " failed");
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("best_s %.6f\nmedian_s %.6f\ncpu_s %.6f\nmaxrss_kb %ld\n", times.front(), times[times.size() / 2],
              cpu[cpu.size() / 2], maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "list" && argc == 5) return run_list(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "read" && argc == 7) {
    return run_read(argv[2], argv[3], static_cast<std::size_t>(std::atoll(argv[4])), std::atoi(argv[5]),
                    std::atoi(argv[6]));
  }
  if (mode == "time" && argc >= 4) return run_time(std::atoi(argv[2]), argv + 3);
  std::fprintf(stderr,
               "usage: fs-bench-client list HELPER DIR RUNS\n"
               "       fs-bench-client read HELPER FILE WINDOW INFLIGHT RUNS\n"
               "       fs-bench-client time RUNS PROGRAM [ARGS...]\n");
  return 2;
}
