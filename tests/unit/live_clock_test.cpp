#include <gtest/gtest.h>

#include "gateway_client.h"
#include "live_clock.h"

namespace {

TEST(MonthFromName, TellsTheMonthFromItsLetters) {
  const struct {
    const char *name;
    int month;
  } cases[] = {
      {"Jan", 1}, {"Feb", 2}, {"Mar", 3}, {"Apr", 4},  {"May", 5},  {"Jun", 6},
      {"Jul", 7}, {"Aug", 8}, {"Sep", 9}, {"Oct", 10}, {"Nov", 11}, {"Dec", 12},
      // Only the letters of the table are examined.
      {"Axx", 8}, {"Apx", 4}, {"Jxx", 6}, {"Jxl", 7}, {"Jax", 1}, {"Mxx", 3}, {"Mxy", 5},
      {"Dxx", 12}, {"Fxx", 2}, {"Nxx", 11}, {"Oxx", 10}, {"Sxx", 9},
      // The first letter is compared case-sensitively.
      {"jan", 99}, {"Xyz", 99}, {" Ja", 99}, {"\xff\x41\x41", 99},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(monthFromName(c.name), c.month) << c.name;
  }
}

TEST(ReadCalendarText, TakesTheFieldsFromTheirFixedPositions) {
  const struct {
    const char *text;
    const char *timeText;
  } cases[] = {
      {"Thu Jul 05 08:09:07 2012\n", "2012-07-05T08:09:07+09:00"},
      {"Thu Jul  5 08:09:07 2012\n", "2012-07-05T08:09:07+09:00"},  // day with a leading blank
      {"Sun Jan 01 00:00:00 2012\n", "2012-01-01T00:00:00+09:00"},  // midnight
      {"Fri Dec 31 23:59:59 9999\n", "9999-12-31T23:59:59+09:00"},
      {"Sat Jan  1 00:00:00 10000\n", "10000-01-01T00:00:00+09:00"},  // a five-digit year
      {"Wed Xyz 17 12:34:56 2025\n", "2025-99-17T12:34:56+09:00"},    // no month name
  };
  GatewayClient client("127.0.0.1", "/axis2/services/FIAPStorage", 80, "http://fiap.example.com/gateway/");
  for (const auto &c : cases) {
    PointSample sample = {"Temperature", "!9.87", 0, 0, 0, 0, 0, 0, "+09:00"};
    ASSERT_EQ(readCalendarText(sample, c.text), 0) << c.text;
    EXPECT_STREQ(client.timeText(sample), c.timeText) << c.text;
  }
}

TEST(ReadCalendarText, MissingOrShortTextIsNotRead) {
  const char *const texts[] = {nullptr, "", "Thu Jul 05 08:09:07 20"};
  for (const char *text : texts) {
    PointSample sample = {"Temperature", "!9.87", 1, 2, 3, 4, 5, 6, "+09:00"};
    EXPECT_EQ(readCalendarText(sample, text), -1);
    EXPECT_EQ(sample.year, 1);
    EXPECT_EQ(sample.month, 2);
    EXPECT_EQ(sample.second, 6);
  }
}

TEST(ReadClock, GivesAPlausibleCurrentTime) {
  PointSample sample = {"Temperature", "!9.87", 0, 0, 0, 0, 0, 0, "+09:00"};
  ASSERT_EQ(readClock(sample), 0);
  EXPECT_GE(sample.year, 2024);
  EXPECT_GE(sample.month, 1);
  EXPECT_LE(sample.month, 12);
  EXPECT_GE(sample.day, 1);
  EXPECT_LE(sample.day, 31);
  EXPECT_LE(sample.hour, 23);
  EXPECT_LE(sample.minute, 59);
  EXPECT_LE(sample.second, 60);
}

}  // namespace
