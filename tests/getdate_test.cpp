// Date expressions: each row names an expression and the instant it must give,
// written as a UTC calendar time (converted with timegm, independently of the
// parser), for a fixed "now" and a given TZ.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "getdate.h"

namespace {

constexpr std::string_view kFail = "fail";

// "YYYY-MM-DD HH:MM:SS" in UTC to seconds since the epoch.
time_t utc(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  const char *end = strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_TRUE(end != nullptr && *end == '\0') << "bad expectation " << s;
  return timegm(&tm);
}

class ZoneGuard {
 public:
  explicit ZoneGuard(const char *tz) {
    const char *old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
 private:
  bool had_ = false;
  std::string old_;
};

struct DateCase {
  std::string_view text;
  std::string_view want;  // UTC "YYYY-MM-DD HH:MM:SS", or kFail for -1
};

void check_table(const char *tz, std::string_view now_text, const DateCase *begin,
                 const DateCase *end) {
  ZoneGuard zone(tz);
  const time_t now = utc(now_text);
  for (const DateCase *c = begin; c != end; ++c) {
    const std::string text(c->text);
    const time_t want = c->want == kFail ? time_t{-1} : utc(c->want);
    EXPECT_EQ(get_date(now, text.c_str()), want) << "TZ=" << tz << " text \"" << text << "\"";
  }
}

// now: Wednesday 2010-06-09 15:30:45 UTC.
constexpr std::string_view kNow = "2010-06-09 15:30:45";

const DateCase kUtcCases[] = {
    // Absolute dates in each form; a date alone means midnight.
    {"", "2010-06-09 00:00:00"},
    {"2010-06-01", "2010-06-01 00:00:00"},
    {"20100601", "2010-06-01 00:00:00"},
    {"1/2/03", "2003-01-02 00:00:00"},
    {"13/2/03", "2013-02-03 00:00:00"},
    {"6/1", "2010-06-01 00:00:00"},
    {"1-jun-2010", "2010-06-01 00:00:00"},
    {"2010-Jun-01", "2010-06-01 00:00:00"},
    {"June 17, 2001", "2001-06-17 00:00:00"},
    {"june 17", "2010-06-17 00:00:00"},
    {"17 June 2001", "2001-06-17 00:00:00"},
    {"17 june", "2010-06-17 00:00:00"},
    {"sept 3", "2010-09-03 00:00:00"},
    {"DECEM 25", "2010-12-25 00:00:00"},
    {"1/1/99", "1999-01-01 00:00:00"},
    {"1/1/70", "1970-01-01 00:00:00"},
    {"2000-02-29", "2000-02-29 00:00:00"},
    // 64-bit times: past 2038 and across the non-leap 2100.
    {"2038-01-19 03:14:08", "2038-01-19 03:14:08"},
    {"2040-01-01", "2040-01-01 00:00:00"},
    {"2100-03-01", "2100-03-01 00:00:00"},
    {"2100-02-29", kFail},
    // Times of day, with and without am/pm.
    {"June 17, 2001 12:30 pm", "2001-06-17 12:30:00"},
    {"12:30 am", "2010-06-09 00:30:00"},
    {"12:30 A.M.", "2010-06-09 00:30:00"},
    {"12:30pm", "2010-06-09 12:30:00"},
    {"1:15:20 pm", "2010-06-09 13:15:20"},
    {"12 am", "2010-06-09 00:00:00"},
    {"12 pm", "2010-06-09 12:00:00"},
    {"7 pm", "2010-06-09 19:00:00"},
    {"2010-06-01 23:59:59", "2010-06-01 23:59:59"},
    {"2010-06-01 5", "2010-06-01 05:00:00"},
    {"2010-06-01 513", "2010-06-01 05:13:00"},
    {"513", "2010-06-09 05:13:00"},
    {"june 17 12:30 2001", "2001-06-17 12:30:00"},  // a number after a time is the year
    // Zones: words, summer-time words, "dst", numeric offsets, military letters.
    {"2010-06-01 12:00 UTC", "2010-06-01 12:00:00"},
    {"2010-06-01 12:00 est", "2010-06-01 17:00:00"},
    {"2010-06-01 12:00 edt", "2010-06-01 16:00:00"},
    {"2010-06-01 12:00 EST DST", "2010-06-01 16:00:00"},
    {"2010-06-01 12:00 ist", "2010-06-01 06:30:00"},
    {"2010-06-01 12:00 nzdt", "2010-05-31 23:00:00"},
    {"2010-06-01 12:00 z", "2010-06-01 12:00:00"},
    {"2010-06-01 12:00 a", "2010-06-01 13:00:00"},
    {"12:00 +0530", "2010-06-09 06:30:00"},
    {"12:00 -0500", "2010-06-09 17:00:00"},
    {"12:00 jst", "2010-06-10 03:00:00"},  // 15:30 UTC is June 10 in Japan
    // A zone's default date is its own: 15:30 UTC is already June 10 in NZ.
    {"12:00 nzst", "2010-06-10 00:00:00"},
    // Relative items.
    {"now", "2010-06-09 15:30:45"},
    {"tomorrow", "2010-06-10 15:30:45"},
    {"yesterday", "2010-06-08 15:30:45"},
    {"3 days ago", "2010-06-06 15:30:45"},
    {"2 days", "2010-06-11 15:30:45"},
    {"-2 days", "2010-06-07 15:30:45"},
    {"+90 minutes", "2010-06-09 17:00:45"},
    {"1 hour 30 min ago", "2010-06-09 14:00:45"},  // "ago" turns every item so far
    {"2 weeks", "2010-06-23 15:30:45"},
    {"1 fortnight ago", "2010-05-26 15:30:45"},
    {"10 sec", "2010-06-09 15:30:55"},
    {"1 month ago", "2010-05-09 15:30:45"},
    {"+1 month", "2010-07-09 15:30:45"},
    {"last year", "2009-06-09 15:30:45"},
    {"1 year", "2011-06-09 15:30:45"},
    {"2010-06-01 1 day", "2010-06-02 00:00:00"},
    {"2010-01-31 +1 month", "2010-02-28 00:00:00"},  // clamped to the month's last day
    {"2012-01-31 1 month", "2012-02-29 00:00:00"},
    {"2010-12-15 2 months", "2011-02-15 00:00:00"},
    // Weekdays: on or after today, ordinals, "next" and "last".
    {"wednesday", "2010-06-09 00:00:00"},
    {"monday", "2010-06-14 00:00:00"},
    {"Monday,", "2010-06-14 00:00:00"},
    {"tues", "2010-06-15 00:00:00"},
    {"thu", "2010-06-10 00:00:00"},
    {"su", "2010-06-13 00:00:00"},
    {"next monday", "2010-06-21 00:00:00"},
    {"last monday", "2010-06-07 00:00:00"},
    {"2nd tuesday", "2010-06-22 00:00:00"},
    {"friday 12:00", "2010-06-11 12:00:00"},
    // Comments, nested or unterminated.
    {"(the start) 2010-06-01 (of (june))", "2010-06-01 00:00:00"},
    {"2010-06-01 (never closed", "2010-06-01 00:00:00"},
    // Text that does not parse, or names no valid time.
    {"foo", kFail},
    {"mins", kFail},
    {"june", kFail},
    {"12:00 13:00", kFail},
    {"2010-06-01 2010-06-02", kFail},
    {"monday tuesday", kFail},
    {"utc est", kFail},
    {"1/1/69", kFail},
    {"1969-12-31 23:59:59", kFail},
    {"1970-01-01 00:00 +0100", kFail},
    {"2010-13-01", kFail},
    {"2010-06-31", kFail},
    {"2010-02-29", kFail},
    {"25:00", kFail},
    {"12:60", kFail},
    {"12:00:60", kFail},
    {"13 pm", kFail},
    {"2010-06-01 12:00 @", kFail},
    {"99999999999999999999999999 days", kFail},
    {"99999999999999999999999999 years ago", kFail},
    {"8000 years", kFail},
};

TEST(GetDate, ExpressionsInUtc) {
  check_table("UTC", kNow, std::begin(kUtcCases), std::end(kUtcCases));
}

TEST(GetDate, ComputedMinusOneComesBackAsZero) {
  ZoneGuard zone("UTC");
  EXPECT_EQ(get_date(utc(kNow), "1970-01-01 00:00:00 1 second ago"), 0);
  EXPECT_EQ(get_date(utc(kNow), "1970-01-01 00:00:01 1 second ago"), 0);
}

TEST(GetDate, TokenLimit) {
  ZoneGuard zone("UTC");
  const time_t now = utc(kNow);
  std::string text;
  for (int i = 0; i < 255; ++i) text += "now ";
  EXPECT_EQ(get_date(now, text.c_str()), now);  // 255 tokens
  text += "now";
  EXPECT_EQ(get_date(now, text.c_str()), -1);  // 256 tokens
}

TEST(GetDate, LongTextIsBoundedAndSafe) {
  ZoneGuard zone("UTC");
  const time_t now = utc(kNow);
  const std::string long_word(1 << 20, 'x');
  EXPECT_EQ(get_date(now, long_word.c_str()), -1);
  const std::string digits(1 << 20, '9');
  EXPECT_EQ(get_date(now, digits.c_str()), -1);
  const std::string comment = "2010-06-01 " + std::string(1 << 20, '(');
  EXPECT_EQ(get_date(now, comment.c_str()), utc("2010-06-01 00:00:00"));
  const std::string spaces = std::string(1 << 20, ' ') + "2010-06-01";
  EXPECT_EQ(get_date(now, spaces.c_str()), utc("2010-06-01 00:00:00"));
}

// New York, summer: now is Wednesday 11:30:45 EDT.
const DateCase kNewYorkCases[] = {
    {"", "2010-06-09 04:00:00"},
    {"2010-06-01", "2010-06-01 04:00:00"},
    {"2010-01-15 12:00", "2010-01-15 17:00:00"},  // winter date: standard time
    {"2010-06-01 12:00 UTC", "2010-06-01 12:00:00"},
    {"wednesday", "2010-06-09 04:00:00"},
    {"monday", "2010-06-14 04:00:00"},
    {"2010-03-01 1 month", "2010-04-01 04:00:00"},  // keeps midnight across the change
    {"2010-11-01 1 month", "2010-12-01 05:00:00"},
    {"tomorrow", "2010-06-10 15:30:45"},
};

TEST(GetDate, ExpressionsInNewYork) {
  check_table("America/New_York", kNow, std::begin(kNewYorkCases), std::end(kNewYorkCases));
}

// New York, the week summer time ends (Sunday 2010-11-07): now is Wednesday
// 2010-11-03 12:00 EDT. A weekday after the change is still local midnight.
const DateCase kNewYorkAutumnCases[] = {
    {"monday", "2010-11-08 05:00:00"},
    {"saturday", "2010-11-06 04:00:00"},
    {"next wednesday", "2010-11-10 05:00:00"},
};

TEST(GetDate, WeekdaysAcrossSummerTimeEnd) {
  check_table("America/New_York", "2010-11-03 16:00:00", std::begin(kNewYorkAutumnCases),
              std::end(kNewYorkAutumnCases));
}

// Weekday words name the local day. In Los Angeles in summer, local midnight is
// 07:00 UTC; in Auckland in summer (UTC+13) the local day starts at 11:00 UTC
// the day before, so a weekday taken in UTC or in standard time would be a day off.
const DateCase kLosAngelesCases[] = {
    {"wednesday", "2010-06-09 07:00:00"},
    {"thursday", "2010-06-10 07:00:00"},
    {"last wednesday", "2010-06-02 07:00:00"},
};

TEST(GetDate, WeekdaysInLosAngeles) {
  check_table("America/Los_Angeles", kNow, std::begin(kLosAngelesCases),
              std::end(kLosAngelesCases));
}

// now: 2010-12-08 15:30:45 UTC, which is Thursday 2010-12-09 04:30:45 NZDT.
const DateCase kAucklandCases[] = {
    {"", "2010-12-08 11:00:00"},
    {"thursday", "2010-12-08 11:00:00"},
    {"friday", "2010-12-09 11:00:00"},
    {"monday", "2010-12-12 11:00:00"},
    {"last thursday", "2010-12-01 11:00:00"},
    {"2010-12-25", "2010-12-24 11:00:00"},
    {"2010-07-01", "2010-06-30 12:00:00"},  // winter date: NZST, UTC+12
    {"2010-12-01 12:00 UTC", "2010-12-01 12:00:00"},
};

TEST(GetDate, ExpressionsInAucklandSummer) {
  check_table("Pacific/Auckland", "2010-12-08 15:30:45", std::begin(kAucklandCases),
              std::end(kAucklandCases));
}

const DateCase kKolkataCases[] = {
    {"2010-06-01", "2010-05-31 18:30:00"},
    {"", "2010-06-08 18:30:00"},
    {"thursday", "2010-06-09 18:30:00"},
    {"12:00 +0000", "2010-06-09 12:00:00"},
};

TEST(GetDate, ExpressionsInKolkata) {
  check_table("Asia/Kolkata", kNow, std::begin(kKolkataCases), std::end(kKolkataCases));
}

}  // namespace
