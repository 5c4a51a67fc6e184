// Date expressions for --newer, --newer-ctime and --newer-mtime: a small
// tokenizer and phrase matcher. The text is split into tokens, consumed phrase
// by phrase (time, zone, date, weekday, relative offset, bare number), and the
// pieces are combined into one instant.
//
// All arithmetic is 64-bit; any step that could overflow is checked, so that
// text of any kind yields a time or -1 and never undefined behaviour.

#include "getdate.h"

#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>

namespace {

enum class Kind {
  End,        // end of the token stream
  Number,     // unsigned decimal, or an ordinal word
  AmPm,       // 0 am, 1 pm
  Month,      // 1-12
  Day,        // 0 Sunday - 6 Saturday
  Zone,       // seconds west of UTC
  DstZone,    // summer-time zone: seconds west of UTC of its standard time
  Dst,        // the word "dst"
  SecondUnit, // its length in seconds
  MonthUnit,  // its length in months
  Ago,
  Char,       // any other single character; value is the character
};

struct Token {
  Kind kind = Kind::End;
  int64_t value = 0;
};

struct Word {
  std::string_view name;
  Kind kind;
  int64_t value;
  // Shortest accepted abbreviation; 0 means the whole word must be given.
  size_t min_length;
};

// Searched in order; the first entry that the word abbreviates wins.
constexpr Word kWords[] = {
    {"am", Kind::AmPm, 0, 0},
    {"pm", Kind::AmPm, 1, 0},

    {"january", Kind::Month, 1, 3},
    {"february", Kind::Month, 2, 3},
    {"march", Kind::Month, 3, 3},
    {"april", Kind::Month, 4, 3},
    {"may", Kind::Month, 5, 3},
    {"june", Kind::Month, 6, 3},
    {"july", Kind::Month, 7, 3},
    {"august", Kind::Month, 8, 3},
    {"september", Kind::Month, 9, 3},
    {"october", Kind::Month, 10, 3},
    {"november", Kind::Month, 11, 3},
    {"december", Kind::Month, 12, 3},

    {"sunday", Kind::Day, 0, 2},
    {"monday", Kind::Day, 1, 3},
    {"tuesday", Kind::Day, 2, 2},
    {"wednesday", Kind::Day, 3, 3},
    {"thursday", Kind::Day, 4, 2},
    {"friday", Kind::Day, 5, 2},
    {"saturday", Kind::Day, 6, 2},

    {"gmt", Kind::Zone, 0, 0},
    {"ut", Kind::Zone, 0, 0},
    {"utc", Kind::Zone, 0, 0},
    {"wet", Kind::Zone, 0, 0},
    {"bst", Kind::DstZone, 0, 0},
    {"wat", Kind::Zone, 3600, 0},
    {"at", Kind::Zone, 7200, 0},
    {"nft", Kind::Zone, 12600, 0},
    {"nst", Kind::Zone, 12600, 0},
    {"ndt", Kind::DstZone, 12600, 0},
    {"ast", Kind::Zone, 14400, 0},
    {"adt", Kind::DstZone, 14400, 0},
    {"est", Kind::Zone, 18000, 0},
    {"edt", Kind::DstZone, 18000, 0},
    {"cst", Kind::Zone, 21600, 0},
    {"cdt", Kind::DstZone, 21600, 0},
    {"mst", Kind::Zone, 25200, 0},
    {"mdt", Kind::DstZone, 25200, 0},
    {"pst", Kind::Zone, 28800, 0},
    {"pdt", Kind::DstZone, 28800, 0},
    {"yst", Kind::Zone, 32400, 0},
    {"ydt", Kind::DstZone, 32400, 0},
    {"hst", Kind::Zone, 36000, 0},
    {"hdt", Kind::DstZone, 36000, 0},
    {"cat", Kind::Zone, 36000, 0},
    {"ahst", Kind::Zone, 36000, 0},
    {"nt", Kind::Zone, 39600, 0},
    {"idlw", Kind::Zone, 43200, 0},
    {"cet", Kind::Zone, -3600, 0},
    {"met", Kind::Zone, -3600, 0},
    {"mewt", Kind::Zone, -3600, 0},
    {"mest", Kind::DstZone, -3600, 0},
    {"swt", Kind::Zone, -3600, 0},
    {"sst", Kind::DstZone, -3600, 0},
    {"fwt", Kind::Zone, -3600, 0},
    {"fst", Kind::DstZone, -3600, 0},
    {"eet", Kind::Zone, -7200, 0},
    {"bt", Kind::Zone, -10800, 0},
    {"it", Kind::Zone, -12600, 0},
    {"zp4", Kind::Zone, -14400, 0},
    {"zp5", Kind::Zone, -18000, 0},
    {"ist", Kind::Zone, -19800, 0},
    {"zp6", Kind::Zone, -21600, 0},
    {"wast", Kind::Zone, -25200, 0},
    {"wadt", Kind::DstZone, -25200, 0},
    {"jt", Kind::Zone, -27000, 0},
    {"cct", Kind::Zone, -28800, 0},
    {"jst", Kind::Zone, -32400, 0},
    {"cast", Kind::Zone, -34200, 0},
    {"cadt", Kind::DstZone, -34200, 0},
    {"east", Kind::Zone, -36000, 0},
    {"eadt", Kind::DstZone, -36000, 0},
    {"gst", Kind::Zone, -36000, 0},
    {"nzt", Kind::Zone, -43200, 0},
    {"nzst", Kind::Zone, -43200, 0},
    {"nzdt", Kind::DstZone, -43200, 0},
    {"idle", Kind::Zone, -43200, 0},

    {"dst", Kind::Dst, 0, 0},

    {"years", Kind::MonthUnit, 12, 4},
    {"months", Kind::MonthUnit, 1, 5},
    {"fortnights", Kind::SecondUnit, 14 * 86400, 9},
    {"weeks", Kind::SecondUnit, 7 * 86400, 4},
    {"days", Kind::SecondUnit, 86400, 3},
    {"hours", Kind::SecondUnit, 3600, 4},
    {"minutes", Kind::SecondUnit, 60, 3},
    {"seconds", Kind::SecondUnit, 1, 3},

    {"tomorrow", Kind::SecondUnit, 86400, 0},
    {"yesterday", Kind::SecondUnit, -86400, 0},
    {"today", Kind::SecondUnit, 0, 0},
    {"now", Kind::SecondUnit, 0, 0},
    {"this", Kind::SecondUnit, 0, 0},

    {"last", Kind::Number, -1, 0},
    {"next", Kind::Number, 2, 0},
    {"first", Kind::Number, 1, 0},
    {"1st", Kind::Number, 1, 0},
    {"2nd", Kind::Number, 2, 0},
    {"third", Kind::Number, 3, 0},
    {"3rd", Kind::Number, 3, 0},
    {"fourth", Kind::Number, 4, 0},
    {"4th", Kind::Number, 4, 0},
    {"fifth", Kind::Number, 5, 0},
    {"5th", Kind::Number, 5, 0},
    {"sixth", Kind::Number, 6, 0},
    {"seventh", Kind::Number, 7, 0},
    {"eighth", Kind::Number, 8, 0},
    {"ninth", Kind::Number, 9, 0},
    {"tenth", Kind::Number, 10, 0},
    {"eleventh", Kind::Number, 11, 0},
    {"twelfth", Kind::Number, 12, 0},

    {"ago", Kind::Ago, 1, 0},

    {"a", Kind::Zone, 3600, 0},
    {"b", Kind::Zone, 7200, 0},
    {"c", Kind::Zone, 10800, 0},
    {"d", Kind::Zone, 14400, 0},
    {"e", Kind::Zone, 18000, 0},
    {"f", Kind::Zone, 21600, 0},
    {"g", Kind::Zone, 25200, 0},
    {"h", Kind::Zone, 28800, 0},
    {"i", Kind::Zone, 32400, 0},
    {"k", Kind::Zone, 36000, 0},
    {"l", Kind::Zone, 39600, 0},
    {"m", Kind::Zone, 43200, 0},
    {"n", Kind::Zone, -3600, 0},
    {"o", Kind::Zone, -7200, 0},
    {"p", Kind::Zone, -10800, 0},
    {"q", Kind::Zone, -14400, 0},
    {"r", Kind::Zone, -18000, 0},
    {"s", Kind::Zone, -21600, 0},
    {"t", Kind::Zone, -25200, 0},
    {"u", Kind::Zone, -28800, 0},
    {"v", Kind::Zone, -32400, 0},
    {"w", Kind::Zone, -36000, 0},
    {"x", Kind::Zone, -39600, 0},
    {"y", Kind::Zone, -43200, 0},
    {"z", Kind::Zone, 0, 0},
};
static_assert(std::size(kWords) == 136);

constexpr size_t kMaxTokens = 255;
constexpr size_t kMaxWord = 63;
constexpr size_t kLongestEntry = [] {
  size_t longest = 0;
  for (const Word &w : kWords) longest = w.name.size() > longest ? w.name.size() : longest;
  return longest;
}();
static_assert(kLongestEntry < kMaxWord);
// Digit strings saturate here: far beyond any meaningful value, yet small
// enough that the fixed-factor products below (zone hours, am/pm) stay in range.
constexpr int64_t kNumberCap = 1000000000000000;  // 10^15
// Years past the 32-bit limit of 2038 are accepted; the bound keeps every
// broken-down conversion within the range of the C library's struct tm.
constexpr int64_t kMaxYear = 9999;

constexpr int64_t kSecondsPerDay = 86400;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads the next token from `*text` and advances it past what was consumed.
Token nexttoken(const char **text) {
  const char *p = *text;
  for (;;) {
    while (is_space(*p)) ++p;
    if (*p != '(') break;
    // Comments nest; running out of text inside one ends the token stream.
    int depth = 0;
    do {
      if (*p == '(') ++depth;
      else if (*p == ')') --depth;
      else if (*p == '\0') {
        *text = p;
        return {Kind::End, 0};
      }
      ++p;
    } while (depth > 0);
  }

  std::array<char, kMaxWord> word{};
  size_t length = 0;
  const char *end = p;
  for (; is_alpha(*end) || is_digit(*end) || *end == '.'; ++end) {
    if (*end == '.') continue;  // "A.M." is "am"
    // A word longer than every table entry cannot match, and only a match needs
    // to know where the word ends: stop early so that long words cost nothing.
    if (length == kLongestEntry + 1) break;
    word[length++] = to_lower(*end);
  }
  std::string_view w(word.data(), length);
  for (const Word &entry : kWords) {
    const size_t needed = entry.min_length == 0 ? entry.name.size() : entry.min_length;
    if (w.size() >= needed && w.size() <= entry.name.size() && entry.name.starts_with(w)) {
      *text = end;
      return {entry.kind, entry.value};
    }
  }

  if (is_digit(*p)) {
    int64_t n = 0;
    for (; is_digit(*p); ++p) {
      n = n * 10 + (*p - '0');
      if (n > kNumberCap) n = kNumberCap;
    }
    *text = p;
    return {Kind::Number, n};
  }
  if (*p == '\0') {
    *text = p;
    return {Kind::End, 0};
  }
  *text = p + 1;
  return {Kind::Char, static_cast<unsigned char>(*p)};
}

enum class SummerTime { On, Off, Unknown };

// Days from 1970-01-01 to the given Gregorian date (month 1-12).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int64_t days_in_month(int64_t year, int64_t month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

std::optional<std::tm> local_tm(int64_t t) {
  std::tm tm{};
  const time_t tt = static_cast<time_t>(t);
  if (localtime_r(&tt, &tm) == nullptr) return std::nullopt;
  return tm;
}

std::optional<std::tm> utc_tm(int64_t t) {
  std::tm tm{};
  const time_t tt = static_cast<time_t>(t);
  if (gmtime_r(&tt, &tm) == nullptr) return std::nullopt;
  return tm;
}

int64_t tm_seconds(const std::tm &tm) {
  const int64_t year = int64_t{tm.tm_year} + 1900;
  const int64_t days = days_from_civil(year, 1, 1) + tm.tm_yday;
  return days * kSecondsPerDay + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// An absolute time from its components; nullopt when a component is out of range.
std::optional<int64_t> Convert(int64_t month, int64_t day, int64_t year, int64_t hours,
                               int64_t minutes, int64_t seconds, int64_t zone,
                               SummerTime mode) {
  if (year >= 0 && year < 69) year += 2000;
  else if (year >= 69 && year <= 99) year += 1900;
  if (year < 1970 || year > kMaxYear || month < 1 || month > 12) return std::nullopt;
  if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59)
    return std::nullopt;
  int64_t t = days_from_civil(year, month, day) * kSecondsPerDay;
  // Numeric zones are bounded by kNumberCap, so this cannot overflow.
  t += zone + hours * 3600 + minutes * 60 + seconds;
  if (mode == SummerTime::On) {
    t -= 3600;
  } else if (mode == SummerTime::Unknown) {
    const auto tm = local_tm(t);
    if (!tm) return std::nullopt;
    if (tm->tm_isdst > 0) t -= 3600;
  }
  return t;
}

int64_t wall_hour_plus_one(const std::tm &tm) { return (tm.tm_hour + 1) % 24; }

// The distance from `start` to `future`, corrected so that the local wall-clock
// hour stays the same when the interval crosses a summer-time change.
std::optional<int64_t> DSTcorrect(int64_t start, int64_t future) {
  const auto a = local_tm(start);
  const auto b = local_tm(future);
  if (!a || !b) return std::nullopt;
  return (future - start) + (wall_hour_plus_one(*a) - wall_hour_plus_one(*b)) * 3600;
}

struct Parser {
  const Token *tok = nullptr;  // cursor; the array ends with a Kind::End token

  int have_year = 0, have_month = 0, have_day = 0, have_weekday = 0, have_time = 0,
      have_zone = 0, have_relative = 0;
  // A bare "513" sets the time of day without counting as a time phrase.
  bool time_set = false;
  int64_t zone = 0;
  int64_t day = 0, hour = 0, minutes = 0, month = 0, seconds = 0, year = 0;
  SummerTime summer = SummerTime::Unknown;
  int64_t day_ordinal = 0, weekday = 0;
  int64_t relative_months = 0, relative_seconds = 0;
  bool overflow = false;

  bool is(size_t ahead, Kind kind) const {
    for (size_t i = 0; i < ahead; ++i)
      if (tok[i].kind == Kind::End) return false;
    return tok[ahead].kind == kind;
  }
  bool is_char(size_t ahead, char c) const {
    return is(ahead, Kind::Char) && tok[ahead].value == static_cast<unsigned char>(c);
  }
  int64_t val(size_t ahead) const { return tok[ahead].value; }

  void add_checked(int64_t &total, int64_t n, int64_t unit) {
    int64_t product;
    if (__builtin_mul_overflow(n, unit, &product) ||
        __builtin_add_overflow(total, product, &total))
      overflow = true;
  }

  bool time_phrase() {
    if (is(0, Kind::Number) && is_char(1, ':') && is(2, Kind::Number) && is_char(3, ':') &&
        is(4, Kind::Number)) {
      hour = val(0), minutes = val(2), seconds = val(4);
      tok += 5;
    } else if (is(0, Kind::Number) && is_char(1, ':') && is(2, Kind::Number)) {
      hour = val(0), minutes = val(2), seconds = 0;
      tok += 3;
    } else if (is(0, Kind::Number) && is(1, Kind::AmPm)) {
      hour = val(0), minutes = 0, seconds = 0;
      tok += 1;
    } else {
      return false;
    }
    if (is(0, Kind::AmPm)) {
      if (hour == 12) hour = 0;
      if (val(0) == 1) hour += 12;
      tok += 1;
    }
    if ((is_char(0, '+') || is_char(0, '-')) && is(1, Kind::Number)) {
      const int64_t n = val(1);
      const int64_t east = n / 100 * 3600 + n % 100 * 60;
      zone = is_char(0, '+') ? -east : east;
      summer = SummerTime::Off;
      ++have_zone;
      tok += 2;
    }
    ++have_time;
    time_set = true;
    return true;
  }

  bool zone_phrase() {
    if (is(0, Kind::Zone) && is(1, Kind::Dst)) {
      zone = val(0), summer = SummerTime::On;
      tok += 2;
    } else if (is(0, Kind::Zone)) {
      zone = val(0), summer = SummerTime::Off;
      tok += 1;
    } else if (is(0, Kind::DstZone)) {
      zone = val(0), summer = SummerTime::On;
      tok += 1;
    } else {
      return false;
    }
    ++have_zone;
    return true;
  }

  void set_ymd(int64_t y, int64_t m, int64_t d) {
    year = y, month = m, day = d;
    ++have_year, ++have_month, ++have_day;
  }
  void set_md(int64_t m, int64_t d) {
    month = m, day = d;
    ++have_month, ++have_day;
  }

  bool date_phrase() {
    const bool n0 = is(0, Kind::Number);
    if (n0 && is_char(1, '/') && is(2, Kind::Number) && is_char(3, '/') && is(4, Kind::Number)) {
      if (val(0) >= 13) set_ymd(val(0), val(2), val(4));
      else set_ymd(val(4), val(0), val(2));
      tok += 5;
    } else if (n0 && is_char(1, '/') && is(2, Kind::Number)) {
      set_md(val(0), val(2));
      tok += 3;
    } else if (n0 && is_char(1, '-') && is(2, Kind::Number) && is_char(3, '-') &&
               is(4, Kind::Number)) {
      set_ymd(val(0), val(2), val(4));
      tok += 5;
    } else if (n0 && is_char(1, '-') && is(2, Kind::Month) && is_char(3, '-') &&
               is(4, Kind::Number)) {
      if (val(0) > 31) set_ymd(val(0), val(2), val(4));
      else set_ymd(val(4), val(2), val(0));
      tok += 5;
    } else if (is(0, Kind::Month) && is(1, Kind::Number) && is_char(2, ',') &&
               is(3, Kind::Number)) {
      set_ymd(val(3), val(0), val(1));
      tok += 4;
    } else if (is(0, Kind::Month) && is(1, Kind::Number)) {
      set_md(val(0), val(1));
      tok += 2;
    } else if (n0 && is(1, Kind::Month) && is(2, Kind::Number)) {
      set_ymd(val(2), val(1), val(0));
      tok += 3;
    } else if (n0 && is(1, Kind::Month)) {
      set_md(val(1), val(0));
      tok += 2;
    } else {
      return false;
    }
    return true;
  }

  bool weekday_phrase() {
    if (is(0, Kind::Day)) {
      day_ordinal = 1, weekday = val(0);
      tok += is_char(1, ',') ? 2 : 1;
    } else if (is(0, Kind::Number) && is(1, Kind::Day)) {
      day_ordinal = val(0), weekday = val(1);
      tok += 2;
    } else {
      return false;
    }
    ++have_weekday;
    return true;
  }

  bool relative_phrase() {
    const bool sign = is_char(0, '-') || is_char(0, '+');
    const int64_t direction = is_char(0, '-') ? -1 : 1;
    if (sign && is(1, Kind::Number) && is(2, Kind::SecondUnit)) {
      add_checked(relative_seconds, direction * val(1), val(2));
      tok += 3;
    } else if (is(0, Kind::Number) && is(1, Kind::SecondUnit)) {
      add_checked(relative_seconds, val(0), val(1));
      tok += 2;
    } else if (sign && is(1, Kind::Number) && is(2, Kind::MonthUnit)) {
      add_checked(relative_months, direction * val(1), val(2));
      tok += 3;
    } else if (is(0, Kind::Number) && is(1, Kind::MonthUnit)) {
      add_checked(relative_months, val(0), val(1));
      tok += 2;
    } else if (is(0, Kind::SecondUnit)) {
      add_checked(relative_seconds, 1, val(0));
      tok += 1;
    } else if (is(0, Kind::MonthUnit)) {
      add_checked(relative_months, 1, val(0));
      tok += 1;
    } else {
      return false;
    }
    ++have_relative;
    if (is(0, Kind::Ago)) {
      if (relative_seconds == INT64_MIN || relative_months == INT64_MIN) overflow = true;
      relative_seconds = overflow ? 0 : -relative_seconds;
      relative_months = overflow ? 0 : -relative_months;
      tok += 1;
    }
    return true;
  }

  bool number_phrase() {
    if (!is(0, Kind::Number)) return false;
    const int64_t n = val(0);
    if (have_time && !have_year && !have_relative) {
      year = n;
      ++have_year;
    } else if (n > 10000) {
      set_ymd(n / 10000, n / 100 % 100, n % 100);
    } else if (n < 24) {
      hour = n, minutes = 0, seconds = 0;
      ++have_time;
      time_set = true;
    } else if (n / 100 < 24 && n % 100 < 60) {
      hour = n / 100, minutes = n % 100, seconds = 0;
      time_set = true;
    } else {
      return false;
    }
    tok += 1;
    return true;
  }

  bool phrase() {
    return time_phrase() || zone_phrase() || date_phrase() || weekday_phrase() ||
           relative_phrase() || number_phrase();
  }

  // The wall-clock time of `t` in the zone the text named, or local time when it
  // named none.
  std::optional<std::tm> wall_tm(int64_t t) const {
    if (!have_zone) return local_tm(t);
    int64_t shifted;
    if (__builtin_sub_overflow(t, zone, &shifted)) return std::nullopt;
    if (summer == SummerTime::On && __builtin_add_overflow(shifted, 3600, &shifted))
      return std::nullopt;
    return utc_tm(shifted);
  }

  // The offset that moves `start` by `months` calendar months, keeping the day
  // of month and the wall-clock time. A day that the target month lacks is
  // clamped to its last day (one month after January 31 is the end of February).
  std::optional<int64_t> RelativeMonth(int64_t start, int64_t months) const {
    if (months == 0) return 0;
    const auto tm = wall_tm(start);
    if (!tm) return std::nullopt;
    int64_t m;
    if (__builtin_add_overflow(12 * (int64_t{tm->tm_year} + 1900) + tm->tm_mon, months, &m) || m < 0)
      return std::nullopt;
    const int64_t target_year = m / 12, target_month = m % 12 + 1;
    if (target_year < 1970 || target_year > kMaxYear) return std::nullopt;
    int64_t mday = tm->tm_mday;
    if (mday > days_in_month(target_year, target_month))
      mday = days_in_month(target_year, target_month);
    if (have_zone) {
      // The zone was named: the conversion is exact, no local summer time applies.
      const auto future = Convert(target_month, mday, target_year, tm->tm_hour, tm->tm_min,
                                  tm->tm_sec, zone, summer);
      if (!future) return std::nullopt;
      return *future - start;
    }
    const auto future = Convert(target_month, mday, target_year, tm->tm_hour, tm->tm_min,
                                tm->tm_sec, zone, SummerTime::Unknown);
    if (!future) return std::nullopt;
    return DSTcorrect(start, *future);
  }

  // The offset from `start` to the `day_ordinal`-th `weekday` on or after it
  // (a negative ordinal counts back). The weekday of `start` is taken in the
  // zone of the text, or in local time, so it names the right day in any zone.
  std::optional<int64_t> RelativeDate(int64_t start) const {
    const auto tm = wall_tm(start);
    if (!tm) return std::nullopt;
    // weekday is 0-6 from the table; the ordinal is a saturated number.
    int64_t offset = (weekday - tm->tm_wday + 7) % 7 * kSecondsPerDay;
    const int64_t weeks = day_ordinal > 0 ? day_ordinal - 1 : day_ordinal;
    int64_t week_seconds, future;
    if (__builtin_mul_overflow(weeks, 7 * kSecondsPerDay, &week_seconds) ||
        __builtin_add_overflow(offset, week_seconds, &offset) ||
        __builtin_add_overflow(start, offset, &future))
      return std::nullopt;
    if (summer == SummerTime::Unknown) return DSTcorrect(start, future);
    return offset;
  }
};

std::optional<int64_t> get_date_impl(int64_t now, const char *text) {
  const auto local_now = local_tm(now);
  if (!local_now) return std::nullopt;
  const auto utc_now = utc_tm(now);
  int64_t local_zone = 0;
  if (utc_now) {
    local_zone = tm_seconds(*utc_now) - tm_seconds(*local_now);
    if (local_now->tm_isdst > 0) local_zone += 3600;
  }

  std::array<Token, kMaxTokens + 1> tokens{};
  size_t count = 0;
  for (;;) {
    const Token t = nexttoken(&text);
    if (t.kind == Kind::End) break;
    if (count == kMaxTokens) return std::nullopt;
    tokens[count++] = t;
  }
  tokens[count] = Token{Kind::End, 0};

  Parser p;
  p.tok = tokens.data();
  while (p.tok->kind != Kind::End) {
    if (!p.phrase()) return std::nullopt;
  }
  if (p.overflow) return std::nullopt;

  std::tm defaults = *local_now;
  if (!p.have_zone) {
    p.zone = local_zone;
    p.summer = SummerTime::Unknown;
  } else if (utc_now) {
    const auto shifted = p.wall_tm(now);
    if (!shifted) return std::nullopt;
    defaults = *shifted;
  }
  if (!p.have_year) p.year = int64_t{defaults.tm_year} + 1900;
  if (!p.have_month) p.month = defaults.tm_mon + 1;
  if (!p.have_day) p.day = defaults.tm_mday;
  if (!p.time_set) p.hour = 0, p.minutes = 0, p.seconds = 0;

  if (p.have_time > 1 || p.have_zone > 1 || p.have_weekday > 1 || p.have_year > 1 ||
      p.have_month > 1 || p.have_day > 1)
    return std::nullopt;

  int64_t start;
  if (p.have_year || p.have_month || p.have_day || p.time_set || p.have_weekday) {
    const auto t = Convert(p.month, p.day, p.year, p.hour, p.minutes, p.seconds, p.zone, p.summer);
    if (!t || *t < 0) return std::nullopt;
    start = *t;
  } else {
    start = now;
    if (!p.have_relative)
      start -= local_now->tm_hour * 3600 + local_now->tm_min * 60 + local_now->tm_sec;
  }

  if (__builtin_add_overflow(start, p.relative_seconds, &start)) return std::nullopt;
  const auto month_offset = p.RelativeMonth(start, p.relative_months);
  if (!month_offset || __builtin_add_overflow(start, *month_offset, &start)) return std::nullopt;

  if (p.have_weekday && !p.have_year && !p.have_month && !p.have_day) {
    const auto day_offset = p.RelativeDate(start);
    if (!day_offset || __builtin_add_overflow(start, *day_offset, &start)) return std::nullopt;
  }
  return start;
}

}  // namespace

time_t get_date(time_t now, const char *text) {
  if (text == nullptr) return -1;
  const auto t = get_date_impl(now, text);
  if (!t) return -1;
  return *t == -1 ? 0 : static_cast<time_t>(*t);
}
