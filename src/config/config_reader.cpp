#include "config/config_reader.h"

#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "support/decimal.h"
#include "support/fido_address.h"
#include "support/messages.h"
#include "support/platform.h"

namespace ulvane {

namespace {

// Keywords are compared byte for byte over their own length only.
bool starts_with(const char* line, const char* keyword) {
  return std::strncmp(line, keyword, std::strlen(keyword)) == 0;
}

bool is_white(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

const char* skip_spaces(const char* p) {
  while (*p == ' ') ++p;
  return p;
}
const char* skip_white(const char* p) {
  while (is_white(*p)) ++p;
  return p;
}
const char* skip_token(const char* p) {
  while (*p && !is_white(*p)) ++p;
  return p;
}

// A value longer than its field is refused with the line, never cut: a cut
// path or directory would send mail somewhere else.
template <size_t N>
bool take_value(FixedText<N>& field, std::string_view value, size_t limit, const char* line) {
  if (value.size() > limit) {
    post_message(code::ULV008, line);
    return false;
  }
  field.assign(value);
  return true;
}

// Outbound packet names are the directory plus 12 characters, in 79.
constexpr size_t kOutboundDirectoryLimit = 67;

constexpr int64_t kMaxDupeHistory = 16 * 1024 * 1024;
// The 32-bit long of the original platforms.
constexpr int64_t kMaxLockWait = INT32_MAX;

// Refusals name the keyword and the line by its number, never quote the
// line: a Password line holds a secret.
void refuse_address(const ConfigRead& ctx, const char* keyword) {
  post_message(code::ULV018, keyword, ctx.line_number, ctx.config_file.name());
}
void refuse_value(const ConfigRead& ctx, const char* keyword, const char* expected) {
  post_message(code::ULV019, keyword, ctx.line_number, ctx.config_file.name(), expected);
}

// The parser reads any number it meets and narrows it to the platform
// integer, so 4294967396 would name node 100; the range of an address does
// not depend on what it is read against.
bool address_in_range(const char* token) {
  AddressParser parser;
  parser.reset();
  return parser.parse(token);
}

// "path [-$]" of the dupe or bad-mail area: Squish with -$, else *.MSG.
bool read_side_area(const char* rest, const char* tag, Area& area, const char* line) {
  const char* path = skip_spaces(rest);
  const char* p = skip_token(path);
  if (p == path) return false;
  area = Area();
  area.tag.assign(tag);
  if (!take_value(area.path, std::string_view(path, static_cast<size_t>(p - path)), 79, line)) return false;
  for (p = skip_white(p); *p == '-'; p = skip_white(skip_token(p))) {
    if (p[1] == '$') area.squish = true;
  }
  return true;
}

// "address word" after the line's keyword, of a Flavour or Pack line; the
// address is kept as text and read against the own address later, as the
// links of the area lines are. A word that parse does not know refuses the
// configuration: a misspelt "crash" must not send mail another way than meant.
template <typename Value>
void read_link_line(const ConfigRead& ctx, const char* keyword, const char* line,
                    bool (*parse)(std::string_view, Value&), std::vector<std::pair<FixedText<40>, Value>>& lines) {
  const char* address = skip_spaces(line + std::strlen(keyword));
  const char* p = skip_token(address);
  std::string_view address_text(address, static_cast<size_t>(p - address));
  const char* word = skip_white(p);
  std::string_view word_text(word, static_cast<size_t>(skip_token(word) - word));
  Value value{};
  if (address_text.empty() || !parse(word_text, value)) {
    post_message(code::BSO001, line);
    return;
  }
  FixedText<40> text;
  if (!take_value(text, address_text, 39, line)) return;
  if (!address_in_range(text.c_str())) {
    refuse_address(ctx, keyword);
    return;
  }
  lines.emplace_back(text, value);
}

// The address of a password line as the links are written (2:250/100, 100,
// .7, 2:250/100@net): digits and ":/." before an optional domain. Anything
// else is most likely the password written first.
bool looks_like_address(std::string_view text) {
  size_t at = text.find('@');
  std::string_view numbers = text.substr(0, at);
  if (numbers.empty() || (at != std::string_view::npos && at + 1 == text.size())) return false;
  for (char c : numbers) {
    if (!((c >= '0' && c <= '9') || c == ':' || c == '/' || c == '.')) return false;
  }
  return numbers.find_first_of("0123456789") != std::string_view::npos;
}

// "address password", nothing after. The line holds a secret, so a refusal
// names the line's number, never its text.
void read_password_line(ConfigRead& ctx, const char* rest, const char* config_name) {
  const char* address = skip_white(rest);
  const char* p = skip_token(address);
  std::string_view address_text(address, static_cast<size_t>(p - address));
  const char* password = skip_white(p);
  p = skip_token(password);
  std::string_view password_text(password, static_cast<size_t>(p - password));
  if (!looks_like_address(address_text) || address_text.size() > 39 || password_text.empty() ||
      password_text.size() > kPacketPasswordSize || *skip_white(p) != '\0') {
    post_message(code::PKT004, ctx.line_number, config_name, static_cast<int>(kPacketPasswordSize));
    return;
  }
  if (!address_in_range(address)) {
    refuse_address(ctx, "App Ulvane Password");
    return;
  }
  ConfigRead::PasswordLine& line = ctx.password_lines.emplace_back();
  line.address.assign(address_text);
  std::memcpy(line.password, password_text.data(), password_text.size());
}

// "PointMap 12abc" is 12 and a line without a number gives 0, as the
// standard conversion reads them; a number that would be clamped or wrap
// is no point.
void read_point_map(ConfigRead& ctx, const char* rest) {
  int64_t point = 0;
  if (!read_long(rest, point) || point < 0 || point > 0xFFFF) {
    refuse_value(ctx, "App Ulvane PointMap", "a point number from 0 to 65535");
    return;
  }
  ctx.point_map = to_platform_int(point);
}

// A misspelt "off" must not quietly leave syncing on, nor the reverse.
void read_sync(ConfigRead& ctx, const char* rest) {
  const char* word = skip_white(rest);
  const char* end = skip_token(word);
  std::string_view value(word, static_cast<size_t>(end - word));
  if (*skip_white(end) != '\0' || (value != "on" && value != "off")) {
    refuse_value(ctx, "App Ulvane Sync", "on or off");
    return;
  }
  ctx.sync_to_disk = value == "on";
}

void read_lock_wait(ConfigRead& ctx, const char* rest) {
  std::optional<int64_t> seconds = read_whole_number(rest, 0, kMaxLockWait);
  if (!seconds) {
    refuse_value(ctx, "App Ulvane LockWait", "a number of seconds from 0 to 2147483647");
    return;
  }
  ctx.lock_wait = *seconds;
}

void read_dupe_history(ConfigRead& ctx, const char* rest) {
  std::optional<int64_t> keys = read_whole_number(rest, 1, kMaxDupeHistory);
  if (!keys) {
    refuse_value(ctx, "App Ulvane DupeHistory", "a number from 1 to 16777216");
    return;
  }
  ctx.dupe_history = static_cast<uint32_t>(*keys);
}

struct AreaTokens {
  std::string_view tag;
  std::string_view path;
  bool passthru = false;
  bool squish = false;
  const char* links = nullptr;  // the rest of the line
};

// Keyword token, tag, path, flags; the rest of the line holds the links.
AreaTokens split_area_line(const char* line) {
  AreaTokens area;
  const char* p = skip_white(skip_token(line));
  const char* tag = p;
  p = skip_token(p);
  area.tag = std::string_view(tag, static_cast<size_t>(p - tag));
  p = skip_white(p);
  const char* path = p;
  p = skip_token(p);
  area.path = std::string_view(path, static_cast<size_t>(p - path));
  p = skip_white(p);
  while (*p == '-') {
    if (p[1] == '$') area.squish = true;
    if (p[1] == '0') area.passthru = true;
    p = skip_white(skip_token(p));
  }
  area.links = p;
  return area;
}

bool is_printable(char c) { return c >= 0x20 && c <= 0x7E; }

// Hands each link token of an area line to take, as the second pass reads
// them: a token at every blank until a byte that is no printable one.
template <typename Take>
void for_each_link(const char* links, Take take) {
  const char* p = links;
  while (is_printable(*p)) {
    take(p);
    p = std::strchr(p, ' ');
    if (!p) break;
    p = skip_spaces(p);
  }
}

bool links_in_range(const char* links) {
  bool in_range = true;
  for_each_link(links, [&](const char* token) { in_range = address_in_range(token) && in_range; });
  return in_range;
}

void pass1_line(ConfigRead& ctx, char* line, const char* config_name) {
  size_t n = std::strlen(line);
  if (n && line[n - 1] == '\n') line[--n] = '\0';
  while (n && line[n - 1] == ' ') line[--n] = '\0';

  if (starts_with(line, "EchoArea")) {
    ctx.echo_area_lines = to_platform_int(ctx.echo_area_lines + 1);
    // Checked here, before the run touches anything; the second pass reads them.
    if (!links_in_range(split_area_line(line).links)) refuse_address(ctx, "EchoArea");
  } else if (starts_with(line, "Address")) {
    if (ctx.own_address_seen) return;
    const char* rest = skip_spaces(line + 7);
    if (!take_value(ctx.own_address_text, rest, 39, line)) return;
    // The parser makes something of any text; a line that names no whole
    // address would have the run act as some other system.
    if (!is_whole_address(ctx.own_address_text.c_str())) {
      post_message(code::ULV007, config_name);
      return;
    }
    ctx.address_parser.reset();
    ctx.address_parser.parse(ctx.own_address_text.c_str());
    ctx.address_parser.save();
    ctx.own_address_seen = 1;
  } else if (starts_with(line, "App Ulvane Outbound")) {
    take_value(ctx.outbound_directory, skip_spaces(line + 19), kOutboundDirectoryLimit, line);
  } else if (starts_with(line, "App Ulvane WorldRoute")) {
    if (take_value(ctx.world_route_text, skip_spaces(line + 21), 39, line) &&
        !address_in_range(ctx.world_route_text.c_str())) {
      refuse_address(ctx, "App Ulvane WorldRoute");
    }
  } else if (starts_with(line, "App Ulvane PointMap")) {
    read_point_map(ctx, line + 19);
  } else if (starts_with(line, "App Ulvane Sync")) {
    read_sync(ctx, line + 15);
  } else if (starts_with(line, "App Ulvane Name")) {
    take_value(ctx.system_name, skip_spaces(line + 15), 79, line);
  } else if (starts_with(line, "App Ulvane LockWait")) {
    read_lock_wait(ctx, line + 19);
  } else if (starts_with(line, "App Ulvane DupeBase")) {
    take_value(ctx.dupe_base, skip_spaces(line + 19), 159, line);
  } else if (starts_with(line, "App Ulvane DupeHistory")) {
    read_dupe_history(ctx, line + 22);
  } else if (starts_with(line, "App Ulvane DupeArea")) {
    ctx.has_dupe_area = read_side_area(line + 19, "DUPES", ctx.dupe_area, line);
  } else if (starts_with(line, "App Ulvane BadArea")) {
    ctx.has_bad_area = read_side_area(line + 18, "BADMAIL", ctx.bad_area, line);
  } else if (starts_with(line, "App Ulvane BinkleyOutbound")) {
    take_value(ctx.binkley_outbound, skip_spaces(line + 26), 159, line);
  } else if (starts_with(line, "App Ulvane Flavour")) {
    read_link_line(ctx, "App Ulvane Flavour", line, parse_flavour, ctx.flavour_lines);
  } else if (starts_with(line, "App Ulvane Pack")) {
    read_link_line(ctx, "App Ulvane Pack", line, parse_pack, ctx.pack_lines);
  } else if (starts_with(line, "App Ulvane Inbound")) {
    take_value(ctx.inbound_directory, skip_spaces(line + 18), 159, line);
  } else if (starts_with(line, "App Ulvane Password")) {
    read_password_line(ctx, line + 19, config_name);
  }
}

struct AreaLine {
  FixedText<200> tag;
  FixedText<80> path;
  bool passthru = false;
  bool squish = false;
  const char* links = nullptr;
};

// Keyword token, tag, path, flags; the rest of the line holds the links.
bool read_area_line(const char* line, AreaLine& area) {
  AreaTokens tokens = split_area_line(line);
  if (!take_value(area.tag, tokens.tag, 74, line)) return false;
  if (!take_value(area.path, tokens.path, 79, line)) return false;
  area.passthru = tokens.passthru;
  area.squish = tokens.squish;
  area.links = tokens.links;
  return true;
}

platform_int count_links(const char* links) {
  int64_t count = (*links && !is_white(*links)) ? 1 : 0;
  for (const char* p = links; *p; ++p) {
    if (*p == ' ' && p[1] != ' ') ++count;
  }
  // Bounded by the line length, which fits any platform integer but 16 bits
  // with pathological lines; a count that does not fit reads as none.
  return count > 0x7FFF ? 0 : to_platform_int(count);
}

// Appends the parser's current address to the area added last and registers it
// as a link of the run (MLP003 with 50 when it would be the 50th distinct link).
void add_link(ConfigRead& ctx, const FidoAddress& address) {
  Area& area = ctx.areas.back();
  if (static_cast<platform_int>(area.links.size()) >= ctx.link_room) return;
  area.links.push_back(address);
  for (const FidoAddress& link : ctx.links) {
    if (same_address(link, address)) return;
  }
  if (ctx.links.size() >= static_cast<size_t>(kMaxLinks - 1)) {
    post_message(code::MLP003, kMaxLinks);
    return;
  }
  ctx.links.push_back(address);
}

// False when a link lies out of range, which the first pass refused: the
// file changed between the passes.
bool read_links(ConfigRead& ctx, const char* links) {
  AddressParser& parser = ctx.address_parser;
  parser.restore();
  bool in_range = true;
  for_each_link(links, [&](const char* token) {
    in_range = parser.parse(token) && in_range;
    add_link(ctx, parser.current);
  });
  return in_range;
}

void pass2_line(ConfigRead& ctx, char* line) {
  // The line feed is white space to every rule below; dropping it only keeps
  // it out of the lines that quote the line.
  size_t n = std::strlen(line);
  if (n && line[n - 1] == '\n') line[n - 1] = '\0';
  if (starts_with(line, "EchoArea")) {
    AreaLine area;
    if (!read_area_line(line, area)) return;
    // The second pass counts the same lines as the first; a file changed
    // between the passes must not add areas the first did not count.
    if (static_cast<platform_int>(ctx.areas.size()) >= ctx.echo_area_lines) return;
    Area& added = ctx.areas.emplace_back();
    added.tag.assign(area.tag.view());
    added.path.assign(area.path.view());
    added.passthru = area.passthru;
    added.squish = area.squish;
    ctx.link_room = count_links(area.links);
    if (ctx.link_room > 0) added.links.reserve(static_cast<size_t>(ctx.link_room));
    if (!read_links(ctx, area.links)) refuse_address(ctx, "EchoArea");
  } else if (starts_with(line, "NetArea")) {
    AreaLine area;
    if (!read_area_line(line, area)) return;
    ctx.netarea = Area();
    ctx.netarea.tag.assign("NETMAIL");
    ctx.netarea.path.assign(area.path.view());
    ctx.netarea.squish = area.squish;
    ctx.netarea_seen = 1;
  }
}

// Reads the next line, or the next part of a line longer than the buffer,
// and counts the lines. A NUL byte would hide the rest of its line from
// every rule, so a line holding one is refused (ULV020). False at the end of
// the file, on a failure and at a refusal.
bool next_line(ConfigRead& ctx) {
  char* line = ctx.config_line;
  // Filled with another byte first, the buffer's last NUL is the one that
  // ends what was read; a NUL before it came from the file.
  std::memset(line, 0x7F, kConfigLineSize);
  if (!ctx.config_file.read_line(line, kConfigLineSize)) return false;
  if (ctx.line_complete) ++ctx.line_number;
  size_t length = std::strlen(line);
  ctx.line_complete = length && line[length - 1] == '\n';
  // A line feed is the last byte read, so only a line without one can hide a NUL.
  if (!ctx.line_complete && static_cast<const char*>(memrchr(line, '\0', kConfigLineSize)) != line + length) {
    post_message(code::ULV020, ctx.line_number, ctx.config_file.name());
    return false;
  }
  return true;
}

// The file is read to its end twice, so only a regular file of sensible size
// is taken: a FIFO would hold the run at its open, a device such as /dev/zero
// never ends, a directory reads as nothing. Keyword lines for thousands of
// areas stay far below the bound.
constexpr long kConfigSizeLimit = 4L * 1024 * 1024;

bool sensible_config(platform::FileKind kind, int64_t size) {
  return kind == platform::FileKind::kRegular && size <= kConfigSizeLimit;
}

}  // namespace

void read_config_pass1(ConfigRead& ctx, const char* config_name) {
  const char* name = config_name;
  int64_t size = 0;
  // A name that cannot be looked at is left to the open, which tells why.
  platform::FileKind kind = platform::file_kind(name, &size);
  if (kind != platform::FileKind::kUnknown && !sensible_config(kind, size)) {
    post_message(code::ULV012, name, kConfigSizeLimit);
    return;
  }
  if (!ctx.config_file.open(name, "r")) return;
  // What was opened, should the name have changed meanwhile.
  kind = platform::file_kind(ctx.config_file.stream(), &size);
  if (!sensible_config(kind, size)) {
    post_message(code::ULV012, name, kConfigSizeLimit);
    return;
  }
  while (next_line(ctx)) {
    pass1_line(ctx, ctx.config_line, config_name);
    if (error_flag) return;
  }
  if (error_flag) return;
  if (ctx.echo_area_lines > 0) ctx.areas.reserve(static_cast<size_t>(ctx.echo_area_lines));
}

Settings settings_of(const ConfigRead& ctx) {
  Settings s;
  // The own address as the first pass saved it (the second pass parses links after it).
  s.main_address = ctx.address_parser.saved;
  // Read against the own address, as the links are.
  AddressParser parser = ctx.address_parser;
  parser.restore();
  parser.parse(ctx.world_route_text.c_str());
  parser.get(s.world_route);
  s.outbound_directory = ctx.outbound_directory;
  s.system_name = ctx.system_name;
  s.point_map = ctx.point_map;
  s.sync_to_disk = ctx.sync_to_disk;
  s.lock_wait = ctx.lock_wait;
  s.dupe_base = ctx.dupe_base;
  s.dupe_history = ctx.dupe_history;
  s.dupe_area = ctx.dupe_area;
  s.has_dupe_area = ctx.has_dupe_area;
  s.bad_area = ctx.bad_area;
  s.has_bad_area = ctx.has_bad_area;
  s.binkley_outbound = ctx.binkley_outbound;
  for (const auto& [text, flavour] : ctx.flavour_lines) {
    parser.restore();
    parser.parse(text.c_str());
    s.flavours.push_back(LinkFlavour{parser.current, flavour});
  }
  for (const auto& [text, pack] : ctx.pack_lines) {
    parser.restore();
    parser.parse(text.c_str());
    s.packs.push_back(LinkPack{parser.current, pack});
  }
  s.inbound_directory = ctx.inbound_directory;
  // Each against the own address; a later line for the same link replaces an earlier one.
  for (const ConfigRead::PasswordLine& line : ctx.password_lines) {
    parser.restore();
    parser.parse(line.address.c_str());
    LinkPassword entry;
    parser.get(entry.link);
    std::memcpy(entry.password, line.password, sizeof entry.password);
    const LinkPassword* known = s.password_for(entry.link);
    if (known) {
      s.passwords[static_cast<size_t>(known - s.passwords.data())] = entry;
    } else {
      s.passwords.push_back(entry);
    }
  }
  return s;
}

Setup take_setup(ConfigRead& ctx) {
  Setup setup;
  static_cast<Settings&>(setup) = settings_of(ctx);
  setup.areas = std::move(ctx.areas);
  setup.netarea = ctx.netarea;
  setup.links = std::move(ctx.links);
  return setup;
}

void read_config_pass2(ConfigRead& ctx) {
  ctx.config_file.rewind();
  ctx.line_number = 0;
  ctx.line_complete = true;
  while (next_line(ctx)) {
    pass2_line(ctx, ctx.config_line);
    if (error_flag) return;
  }
}

}  // namespace ulvane
