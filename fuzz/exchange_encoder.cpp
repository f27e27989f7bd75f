// Fuzz target: the exchange encoder. Point-to-point and multicast rows for any tiles, counts and
// offsets; the patch functions and finalize_point_receiver on built and arbitrary rows; a
// PlanProgramBuilder fed a mix of built and arbitrary rows, then finished at any horizon;
// encode_send and plan_event_cycles on any operands. A refused patch or append must leave its
// row or builder as it was, and a finished program must last exactly its horizon.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "fuzz_support.hpp"

namespace {

using namespace zem::exchange;
using zem::fuzz::ByteReader;
using zem::fuzz::topology;

constexpr std::size_t kMaxReceivers = 8;
constexpr std::size_t kMaxRows = 12;
constexpr std::size_t kMaxWords = 64;

// Words of the classes the encoder knows, with random fields, or any word.
std::uint32_t read_word(ByteReader& in) {
  static constexpr std::uint32_t kPatterns[] = {0x40A00000, 0x60000000, 0x64000000, 0x70000000,
                                                0x78000000, 0x41800003, 0x43A00000, 0x40C00000};
  static constexpr std::uint32_t kMasks[] = {0x0007FFFF, 0x03FFFFFF, 0x03FFFFFF, 0x07FFFFFF,
                                             0x07FFFFFF, 0,          0,          0};
  const std::uint8_t selector = in.u8();
  if (selector < 0xC0) {
    const std::size_t k = selector % 8;
    return kPatterns[k] | (in.u32() & kMasks[k]);
  }
  return selector < 0xE0 ? 0 : in.u32();
}

ExchangeRow read_row(ByteReader& in) {
  ExchangeRow row{};
  const std::uint8_t shape = in.u8();
  for (std::uint32_t& word : row) {
    word = read_word(in);
  }
  // Mostly framed like a real row, so that the deeper steps are reached.
  if ((shape & 1) != 0) {
    row[0] = EXCHANGE_ROW_ENTRY;
  }
  if ((shape & 2) != 0) {
    row[1 + shape % 8] = EXCHANGE_ROW_RETURN;
  }
  return row;
}

std::uint32_t read_count(ByteReader& in) {
  const std::uint8_t selector = in.u8();
  if (selector < 160) {
    return 1 + in.below_or(80);
  }
  if (selector < 220) {
    return 4140 + in.below_or(12);
  }
  if (selector < 235) {
    return 0;
  }
  return in.u32();
}

std::uint64_t cycles_of(std::span<const std::uint32_t> words) {
  const auto cycles = plan_event_cycles(words);
  ZEM_FUZZ_REQUIRE(cycles.has_value());
  return *cycles;
}

// A row as a builder accepts it: entry word first, a return word somewhere after.
void check_framed(const ExchangeRow& row) {
  ZEM_FUZZ_REQUIRE(row[0] == EXCHANGE_ROW_ENTRY);
  std::size_t end = 1;
  while (end < row.size() && row[end] != EXCHANGE_ROW_RETURN) {
    ++end;
  }
  ZEM_FUZZ_REQUIRE(end < row.size());
  for (std::size_t i = end + 1; i < row.size(); ++i) {
    ZEM_FUZZ_REQUIRE(row[i] == 0);
  }
}

// Builds the rows of one transfer, patched with addresses, as lowering would; appends them to
// `rows` when every step succeeds.
void build_rows(ByteReader& in, std::vector<ExchangeRow>& rows) {
  const std::uint16_t sender = in.tile(50);
  const std::uint32_t count = read_count(in);
  if (in.boolean()) {
    const std::uint16_t receiver = in.tile(50);
    const auto plan = topology().point_to_point(sender, receiver, count);
    if (!plan) {
      ZEM_FUZZ_REQUIRE(count == 0 || count > MAX_TRANSFER_WORDS || sender == receiver ||
                       sender >= topology().tile_count() || receiver >= topology().tile_count());
      return;
    }
    ZEM_FUZZ_REQUIRE(count >= 1 && count <= MAX_TRANSFER_WORDS && sender != receiver);
    check_framed(plan->sender);
    ZEM_FUZZ_REQUIRE(plan->receiver[0] == 1);
    const auto physical = topology().physical(sender);
    ZEM_FUZZ_REQUIRE(physical.has_value());
    const auto receiver_row = finalize_point_receiver(plan->receiver, *physical);
    ZEM_FUZZ_REQUIRE(receiver_row.has_value());
    check_framed(*receiver_row);
    // Every point-to-point receiver waits 113 cycles before it receives.
    const std::uint64_t receiver_phase = (std::uint64_t{*topology().physical(receiver)} >> 6) * 2;
    ZEM_FUZZ_REQUIRE(cycles_of(*receiver_row) == 170 + receiver_phase + count);
    rows.push_back(plan->sender);
    rows.push_back(*receiver_row);
  } else {
    std::vector<std::uint16_t> receivers;
    const std::size_t n = in.u8() % (kMaxReceivers + 1);
    for (std::size_t i = 0; i < n; ++i) {
      receivers.push_back(in.tile(50));
    }
    const std::uint32_t offset = in.u8() < 200 ? in.below_or(4200) : in.u32();
    const auto plan = topology().multicast(sender, receivers, count, offset);
    if (!plan) {
      return;
    }
    ZEM_FUZZ_REQUIRE(count >= 1 && count <= MAX_TRANSFER_WORDS && !receivers.empty());
    ZEM_FUZZ_REQUIRE(plan->receivers.size() == receivers.size());
    check_framed(plan->sender);
    // Nothing of a multicast happens before its offset: the sender's first timed word and every
    // receiver's lasts at least that long.
    ZEM_FUZZ_REQUIRE(cycles_of(plan->sender) >= offset);
    rows.push_back(plan->sender);
    for (const ExchangeRow& row : plan->receivers) {
      check_framed(row);
      ZEM_FUZZ_REQUIRE(cycles_of(row) > offset);
      rows.push_back(row);
    }
  }
}

void fuzz_patches(ByteReader& in, ExchangeRow row) {
  static constexpr std::uint32_t kAnchors[] = {0x50000, 0x57FFC, 0x58000,
                                               0x62000, 0xFFFFC, 0x100000};
  const std::uint32_t address = in.near(kAnchors, 0x10);
  const ExchangeRow before = row;
  const std::uint8_t which = in.u8() % 3;
  if (which == 0) {
    const auto patched = patch_sender_address(row, address);
    if (!patched) {
      ZEM_FUZZ_REQUIRE(row == before);
      ZEM_FUZZ_REQUIRE(patched.error() == ExchangeError{ExchangeError::Address{address}});
      return;
    }
    ZEM_FUZZ_REQUIRE(address % 4 == 0 && address < 0x100000);
  } else if (which == 1) {
    const auto patched = patch_receiver_address(row, address);
    if (!patched) {
      ZEM_FUZZ_REQUIRE(row == before);
      ZEM_FUZZ_REQUIRE(patched.error() == ExchangeError{ExchangeError::Address{address}});
      return;
    }
    ZEM_FUZZ_REQUIRE(address % 4 == 0 && address >= 0x50000 && address < 0x58000);
  } else {
    const std::uint16_t source = in.u16();
    const auto finalized = finalize_point_receiver(row, source);
    ZEM_FUZZ_REQUIRE(row == before);
    if (finalized) {
      ZEM_FUZZ_REQUIRE(row[0] < 8 && source <= 0x1FFF);
      ZEM_FUZZ_REQUIRE((*finalized)[8] == 0);
    } else {
      ZEM_FUZZ_REQUIRE(row[0] >= 8 || source > 0x1FFF);
    }
    return;
  }
  // A patch changes one word and keeps every word's cycle count.
  std::size_t changed = 0;
  for (std::size_t i = 0; i < row.size(); ++i) {
    changed += row[i] != before[i] ? 1 : 0;
  }
  ZEM_FUZZ_REQUIRE(changed <= 1);
  ZEM_FUZZ_REQUIRE(cycles_of(row) == cycles_of(before));
}

void fuzz_builder(ByteReader& in, const std::vector<ExchangeRow>& built) {
  PlanProgramBuilder builder;
  const std::size_t n = in.u8() % (kMaxRows + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const ExchangeRow row = !built.empty() && in.u8() < 180
                                ? built[in.below_or(static_cast<std::uint32_t>(built.size() - 1))]
                                : read_row(in);
    const std::vector<std::uint32_t> words_before = builder.words();
    const std::uint32_t cycles_before = builder.event_cycles();
    const auto appended = builder.append_scheduled_row(row);
    if (!appended) {
      ZEM_FUZZ_REQUIRE(appended.error().is<ExchangeError::Schedule>());
      if (appended.error() ==
          ExchangeError{ExchangeError::Schedule{"plan event horizon overflow"}}) {
        return;  // the builder is to be dropped
      }
      ZEM_FUZZ_REQUIRE(builder.words() == words_before);
      ZEM_FUZZ_REQUIRE(builder.event_cycles() == cycles_before);
      continue;
    }
    ZEM_FUZZ_REQUIRE(builder.words().front() == EXCHANGE_ROW_ENTRY);
    ZEM_FUZZ_REQUIRE(cycles_of(builder.words()) == builder.event_cycles());
    // An append keeps every word of the row at its own cycle: the program ends where the row
    // alone ends, unless the program was still untimed.
    if (cycles_before != 0) {
      std::size_t end = 1;
      while (row[end] != EXCHANGE_ROW_RETURN) {
        ++end;
      }
      ZEM_FUZZ_REQUIRE(builder.event_cycles() == cycles_of(std::span(row.data(), end)));
    }
  }
  const std::uint32_t cycles = builder.event_cycles();
  const std::uint32_t horizon = in.u8() < 200 ? cycles + in.below_or(600) : in.u32();
  const auto program = std::move(builder).finish(horizon);
  if (!program) {
    ZEM_FUZZ_REQUIRE(horizon < cycles);
    return;
  }
  ZEM_FUZZ_REQUIRE(horizon >= cycles);
  ZEM_FUZZ_REQUIRE(program->size() >= 2);
  ZEM_FUZZ_REQUIRE(program->front() == EXCHANGE_ROW_ENTRY);
  ZEM_FUZZ_REQUIRE(program->back() == EXCHANGE_ROW_RETURN);
  ZEM_FUZZ_REQUIRE(cycles_of(*program) == horizon);
}

void fuzz_words(ByteReader& in) {
  const std::uint32_t count_minus_one = in.u8() < 200 ? in.below_or(70) : in.u32();
  const std::uint32_t direction = in.u8() < 200 ? in.below_or(9) : in.u32();
  const std::uint32_t base_word = in.u8() < 200 ? in.below_or(0x40002) : in.u32();
  const auto send = encode_send(count_minus_one, direction, base_word);
  ZEM_FUZZ_REQUIRE(send.has_value() ==
                   (count_minus_one <= 63 && direction <= 7 && base_word <= 0x3FFFF));
  if (send) {
    ZEM_FUZZ_REQUIRE(cycles_of(std::span(&*send, 1)) == count_minus_one + 1);
  }

  std::vector<std::uint32_t> words;
  const std::size_t n = in.u8() % (kMaxWords + 1);
  for (std::size_t i = 0; i < n; ++i) {
    words.push_back(read_word(in));
  }
  // Summing the advances one word at a time in 64 bits gives the exact count.
  std::uint64_t exact = 0;
  for (std::uint32_t word : words) {
    const auto one = plan_event_cycles(std::span(&word, 1));
    ZEM_FUZZ_REQUIRE(one.has_value() && *one <= 0x80000);
    exact += *one;
  }
  const auto total = plan_event_cycles(words);
  if (exact > std::numeric_limits<std::uint32_t>::max()) {
    ZEM_FUZZ_REQUIRE(!total.has_value());
  } else {
    ZEM_FUZZ_REQUIRE(total.has_value() && *total == exact);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  const std::uint8_t mode = in.u8();
  if (mode % 4 == 3) {
    fuzz_words(in);
    return 0;
  }
  std::vector<ExchangeRow> rows;
  const std::size_t transfers = in.u8() % 4;
  for (std::size_t i = 0; i < transfers; ++i) {
    build_rows(in, rows);
  }
  if (mode % 4 == 0) {
    ExchangeRow row = !rows.empty() && in.boolean()
                          ? rows[in.below_or(static_cast<std::uint32_t>(rows.size() - 1))]
                          : read_row(in);
    fuzz_patches(in, row);
  } else {
    fuzz_builder(in, rows);
  }
  return 0;
}
