/*
 * Checks the market arithmetic at its edges with one table: each row holds a name, a call and the
 * expected text. The text overloads turn optional results into decimal digits or "none", so that
 * numbers, flags and refusals compare the same way. One loop at the end runs the rows.
 */
#include "vortan/core/arithmetic.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vortan::core {
namespace {

constexpr std::uint64_t u64_max = UINT64_MAX;
constexpr u128 u128_max = ~u128{0};
constexpr u128 tera = 1'000'000'000'000;

// std::to_string has no overload for 128-bit values, so the digits are taken from the low end and
// put in front. The do loop runs once even for 0, which gives "0" and not an empty string.
std::string text(std::optional<u128> value) {
  if (!value) return "none";
  std::string digits;
  u128 v = *value;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

std::string text(std::optional<std::uint64_t> value) { return value ? std::to_string(*value) : "none"; }

TEST(MarketArithmetic, EdgeCases) {
  struct Case {
    const char* name;
    // A callable lets rows with different functions and result types share one table; nothing is
    // computed until the loop calls it.
    std::function<std::string()> actual;
    std::string expected;
  };
  // Start 100, interval 5 and count 3 give the points 100, 105 and 110. Time 109 falls back to
  // 105, and anything from 110 on stays at 110.
  const CheckSchedule schedule{100, 5, 3};
  // At 500 basis points, 5% of 100, the lowest passing price is 95, so 94 fails. A storage cost is
  // divided by 2,592,000 times 10^12 and rounded up, so one unit over that divisor costs 2. 2^127
  // times 4 does not fit in 128 bits; 2^100 times 2^20 does, but a further 2^20 makes 2^140, and
  // both rows expect "none". Dividing by 0 gives the dividend back. The margin rows show the third
  // argument as a lower bound, and the deadlines stay between 180 and 1800.
  const Case cases[] = {
      {"schedule before start", [&] { return text(latest_schedule_point(schedule, 99)); }, "none"},
      {"schedule at start", [&] { return text(latest_schedule_point(schedule, 100)); }, "100"},
      {"schedule between points", [&] { return text(latest_schedule_point(schedule, 109)); }, "105"},
      {"schedule past the last point", [&] { return text(latest_schedule_point(schedule, 10'000)); }, "110"},
      {"schedule interval 0", [] { return text(latest_schedule_point({100, 0, 3}, 200)); }, "none"},
      {"schedule count 0", [] { return text(latest_schedule_point({100, 5, 0}, 200)); }, "none"},
      {"schedule saturates", [] { return text(latest_schedule_point({u64_max - 1, u64_max, 5}, u64_max)); },
       std::to_string(u64_max - 1)},

      {"bps 95 vs 100 at 500", [] { return std::to_string(at_least_bps_below(95, 100, 500)); }, "1"},
      {"bps 94 vs 100 at 500", [] { return std::to_string(at_least_bps_below(94, 100, 500)); }, "0"},
      {"bps full tolerance", [] { return std::to_string(at_least_bps_below(0, 100, 10'000)); }, "1"},
      {"bps above full tolerance", [] { return std::to_string(at_least_bps_below(0, 100, 20'000)); }, "1"},
      {"bps both sides saturate", [] { return std::to_string(at_least_bps_below(u128_max, u128_max, 0)); }, "1"},
      {"bps exact price", [] { return std::to_string(at_least_bps_below(100, 100, 0)); }, "1"},
      {"bps just below", [] { return std::to_string(at_least_bps_below(99, 100, 0)); }, "0"},

      {"cost of one byte-second", [] { return text(storage_cost(1, 1, 1)); }, "1"},
      {"cost of a terabyte month", [] { return text(storage_cost(tera, 1'000'000'000'000, 2'592'000)); },
       "1000000000000"},
      {"cost rounds up", [] { return text(storage_cost(u128{2'592'000} * tera + 1, 1, 1)); }, "2"},
      {"cost of nothing is 1", [] { return text(storage_cost(0, 100, 100)); }, "1"},
      {"cost overflows", [] { return text(storage_cost(u128{1} << 127, 4, 1)); }, "none"},
      {"cost overflows in the second product", [] { return text(storage_cost(u128{1} << 100, 1 << 20, 1 << 20)); },
       "none"},

      {"step (100, 3600)", [] { return std::to_string(check_step(100, 3'600)); }, "10"},
      {"step (1000, 3600)", [] { return std::to_string(check_step(1'000, 3'600)); }, "72"},
      {"step (5, 3600)", [] { return std::to_string(check_step(5, 3'600)); }, "1"},
      {"step (100, 0)", [] { return std::to_string(check_step(100, 0)); }, "10"},
      {"step (100, 300000)", [] { return std::to_string(check_step(100, 300'000)); }, "1"},

      {"div (10, 3)", [] { return std::to_string(div_ceil_nonzero(10, 3)); }, "4"},
      {"div (10, 0)", [] { return std::to_string(div_ceil_nonzero(10, 0)); }, "10"},
      {"div (0, 5)", [] { return std::to_string(div_ceil_nonzero(0, 5)); }, "0"},
      {"div (max, 1)", [] { return std::to_string(div_ceil_nonzero(u64_max, 1)); }, std::to_string(u64_max)},

      {"margin (10, 3600, 600)", [] { return std::to_string(margin_secs(10, 3'600, 600)); }, "600"},
      {"margin (72, 3600, 600)", [] { return std::to_string(margin_secs(72, 3'600, 600)); }, "3600"},
      {"margin (1000, 3600, 600)", [] { return std::to_string(margin_secs(1'000, 3'600, 600)); }, "3600"},
      {"margin (1000, 3600, 7200)", [] { return std::to_string(margin_secs(1'000, 3'600, 7'200)); }, "7200"},
      {"margin saturates", [] { return std::to_string(margin_secs(u64_max, u64_max, 0)); }, "3600"},

      {"deadline (1, 3600)", [] { return std::to_string(send_deadline_secs(1, 3'600)); }, "180"},
      {"deadline (24, 3600)", [] { return std::to_string(send_deadline_secs(24, 3'600)); }, "600"},
      {"deadline (1000, 3600)", [] { return std::to_string(send_deadline_secs(1'000, 3'600)); }, "1800"},
      {"deadline saturates", [] { return std::to_string(send_deadline_secs(u64_max, u64_max)); }, "1800"},
  };
  // The name is printed on a mismatch, since the compared texts alone would not tell which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(c.actual(), c.expected) << c.name;
  // Both names must give the same number for the same input, here 72 by the table above.
  EXPECT_EQ(check_count(1'000, 3'600), check_step(1'000, 3'600));
}

}  // namespace
}  // namespace vortan::core
