#pragma once
// The reading of a sealed record's plaintext through the JSON value tree and
// the records' tree readers, as it was before the record got a reader of its
// own: kept to compare the two, whose verdicts and failure texts must agree.

#include <cstdint>
#include <span>

#include "common/result.h"
#include "store/record.h"

namespace test_support {

common::Result<store::Record> read_record_through_tree(std::span<const std::uint8_t> plaintext);

}  // namespace test_support
