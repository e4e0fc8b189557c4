// Rate tables and the event items made from channel events.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bus_rates.h"
#include "can_event_item.h"
#include "event_queue.h"
#include "item_block_pool.h"
#include "raw_can_link.h"

namespace velmora {
namespace {

// Only the nine listed rates are accepted, each with its own negative id. Nearby values such as
// 62500 and 83333, and the extremes 0 and 0xFFFFFFFF, give nullopt rather than the closest id.
TEST(BusRates, ClassicTableHasExactlyTheDriverRates) {
  const std::pair<UNUM32, int32_t> table[] = {{1000000, -1}, {500000, -2}, {250000, -3}, {125000, -4}, {100000, -5},
                                              {62000, -6},   {50000, -7},  {83000, -8},  {10000, -9}};
  for (auto [baudrate, id] : table) EXPECT_EQ(classic_rate_id(baudrate), id) << baudrate;
  for (UNUM32 refused : {62500u, 83333u, 20000u, 0u, 800000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(classic_rate_id(refused), std::nullopt) << refused;
  }
}

// Each handle steps up by one, and 0x7FFFFFFF steps on into the upper half. After 0xFFFFFFFE the
// next handle is 0, so 0xFFFFFFFF is never handed out as a ComPrimitive handle.
TEST(ComPrimitiveHandles, CountUpAndWrapWithoutTheHandleOfReceivedFrames) {
  const std::pair<UNUM32, UNUM32> steps[] = {
      {0, 1}, {1, 2}, {0x7FFFFFFF, 0x80000000}, {0xFFFFFFFD, 0xFFFFFFFE}, {0xFFFFFFFE, 0}};
  for (auto [handle, next] : steps) EXPECT_EQ(following_cop_handle(handle), next) << handle;
}

// The id depends on the pair of sample point and rate. For example, 8 Mbit/s gives -1005 at 80,
// -1006 at 70 and -1004 at 60. A pair missing from the table, such as 70 with 2 Mbit/s, gives
// nullopt even though the sample point and the rate are each valid on their own.
TEST(BusRates, FdDataPhaseTable) {
  struct Row {
    UNUM32 sample_point, rate;
    std::optional<int32_t> id;
  } rows[] = {
      {80, 500000, -1000}, {80, 1000000, -1001}, {80, 2000000, -1002}, {80, 4000000, -1003},
      {80, 8000000, -1005}, {70, 8000000, -1006}, {60, 2000000, -1007}, {60, 8000000, -1004},
      {70, 2000000, std::nullopt}, {60, 500000, std::nullopt}, {80, 5000000, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(fd_data_rate_id(row.sample_point, row.rate), row.id) << row.sample_point << " " << row.rate;
  }
  // Only 60, 70 and 80 count as sample points. Neighbours such as 75 and 81 are refused.
  for (UNUM32 sp : {60u, 70u, 80u}) EXPECT_TRUE(is_fd_sample_point(sp));
  for (UNUM32 sp : {0u, 75u, 81u, 100u}) EXPECT_FALSE(is_fd_sample_point(sp));
}

// The arbitration phase reuses the ids of the 80% data-phase rows: 500000 gives -1000 and 1000000
// gives -1001. Every other rate is refused.
TEST(BusRates, FdArbitrationOnlyForHalfAndFullMegabit) {
  EXPECT_EQ(fd_arbitration_rate_id(500000), -1000);
  EXPECT_EQ(fd_arbitration_rate_id(1000000), -1001);
  for (UNUM32 refused : {250000u, 125000u, 2000000u, 10000u}) {
    EXPECT_EQ(fd_arbitration_rate_id(refused), std::nullopt) << refused;
  }
}

// Each recognised driver bit sets one bit in a fixed byte of four. Bits that land in the same byte
// are ORed: 0x10000045 combines 0x40 and 0x10000000 into 0x08 | 0x01 = 0x09 in the last byte.
TEST(RxFlags, EachDriverFlagHasItsByte) {
  using Bytes = std::array<UNUM8, 4>;
  EXPECT_EQ(rx_flag_bytes(0), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(rx_flag_bytes(0x1), (Bytes{0x80, 0, 0, 0}));
  EXPECT_EQ(rx_flag_bytes(0x4), (Bytes{0, 0, 0x01, 0}));
  EXPECT_EQ(rx_flag_bytes(0x40), (Bytes{0, 0, 0, 0x08}));
  EXPECT_EQ(rx_flag_bytes(0x10000000), (Bytes{0, 0, 0, 0x01}));
  EXPECT_EQ(rx_flag_bytes(0x10000045), (Bytes{0x80, 0, 0x01, 0x09}));
  // Nothing else shows: error frame, CAN FD bits, everything else.
  EXPECT_EQ(rx_flag_bytes(0xEFFFFFBA), (Bytes{0, 0, 0, 0}));
}

// Copies `count` bytes into a vector, so that flag and data buffers compare by value; a count of 0
// gives an empty vector.
std::vector<UNUM8> bytes_of(const UNUM8* data, UNUM32 count) { return {data, data + count}; }

// The 64-bit frame timestamp 0x123456789 keeps only its low 32 bits, 0x23456789, in both Timestamp
// and TxMsgDoneTimestamp. The data bytes start with the identifier in four big-endian bytes (18 DA
// F1 10), followed by the eight payload bytes: 12 bytes in all.
TEST(EventItems, ReceivedFrameBecomesResultItem) {
  const UNUM8 payload[] = {1, 2, 3, 4, 5, 6, 7, 8};
  auto frame = fendrel::CanFrame::make(0x18DAF110, payload, 0x4, 0x123456789ULL);
  EventItemPtr item = from_can_rx(frame);

  EXPECT_EQ(item->ItemType, PDU_IT_RESULT);
  EXPECT_EQ(item->hCop, PDU_HANDLE_UNDEF);
  EXPECT_EQ(item->pCoPTag, nullptr);
  EXPECT_EQ(item->Timestamp, 0x23456789u);
  auto* result = static_cast<PDU_RESULT_DATA*>(item->pData);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(bytes_of(result->RxFlag.pFlagData, result->RxFlag.NumFlagBytes), (std::vector<UNUM8>{0, 0, 1, 0}));
  EXPECT_EQ(result->UniqueRespIdentifier, 0u);
  EXPECT_EQ(result->AcceptanceId, 0u);
  // The timestamp flags are 16 bytes in which only the top bit of the first byte is set.
  std::vector<UNUM8> timestamp_flags(16, 0);
  timestamp_flags[0] = 0x80;
  EXPECT_EQ(bytes_of(result->TimestampFlags.pFlagData, result->TimestampFlags.NumFlagBytes), timestamp_flags);
  EXPECT_EQ(result->TxMsgDoneTimestamp, 0x23456789u);
  EXPECT_EQ(result->StartMsgTimestamp, 0u);
  ASSERT_NE(result->pExtraInfo, nullptr);
  EXPECT_EQ(result->pExtraInfo->NumHeaderBytes, 0u);
  EXPECT_EQ(result->pExtraInfo->NumFooterBytes, 0u);
  EXPECT_EQ(result->pExtraInfo->pHeaderBytes, nullptr);
  EXPECT_EQ(result->pExtraInfo->pFooterBytes, nullptr);
  EXPECT_EQ(bytes_of(result->pDataBytes, result->NumDataBytes),
            (std::vector<UNUM8>{0x18, 0xDA, 0xF1, 0x10, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// The item is followed in memory by its result data, the extra info, 4 RxFlag bytes, 16
// timestamp-flag bytes and then the data bytes. release() hands the pointer to destroy_item, so
// the EventItemPtr does not free the block a second time.
TEST(EventItems, ResultItemIsOneBlockReleasedWhole) {
  const UNUM8 payload[] = {1, 2, 3};
  EventItemPtr item = from_can_rx(fendrel::CanFrame::make(0x7E0, payload, 0, 1));
  auto* result = static_cast<PDU_RESULT_DATA*>(item->pData);
  auto at = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
  // The parts follow one another inside the item's own block...
  EXPECT_EQ(at(result), at(item.get()) + sizeof(PDU_EVENT_ITEM));
  EXPECT_EQ(at(result->pExtraInfo), at(result) + sizeof(PDU_RESULT_DATA));
  EXPECT_EQ(at(result->RxFlag.pFlagData), at(result->pExtraInfo) + sizeof(PDU_EXTRA_INFO));
  EXPECT_EQ(at(result->TimestampFlags.pFlagData), at(result->RxFlag.pFlagData) + 4);
  EXPECT_EQ(at(result->pDataBytes), at(result->TimestampFlags.pFlagData) + 16);
  // ...and the block is released once, as a whole (the sanitizers would
  // catch a part released on its own).
  EXPECT_EQ(destroy_item(reinterpret_cast<PDU_ITEM*>(item.release())), PDU_STATUS_NOERROR);
}

// An empty payload still yields the four identifier bytes: 0x7E0 becomes 00 00 07 E0.
TEST(EventItems, FrameWithoutPayloadCarriesTheIdentifierOnly) {
  auto frame = fendrel::CanFrame::make(0x7E0, {}, 0, 0);
  EventItemPtr item = from_can_rx(frame);
  auto* result = static_cast<PDU_RESULT_DATA*>(item->pData);
  EXPECT_EQ(bytes_of(result->pDataBytes, result->NumDataBytes), (std::vector<UNUM8>{0, 0, 0x07, 0xE0}));
}

// 64 payload bytes plus 4 identifier bytes give 68. The i*3 pattern, from 0 to 189, makes shifted
// or reordered bytes fail the memcmp.
TEST(EventItems, FullCanFdFrameIsCopiedWhole) {
  std::vector<UNUM8> payload(64);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<UNUM8>(i * 3);
  EventItemPtr item = from_can_rx(fendrel::CanFrame::make(0x123, payload, 0, 5));
  auto* result = static_cast<PDU_RESULT_DATA*>(item->pData);
  ASSERT_EQ(result->NumDataBytes, 68u);
  EXPECT_EQ(0, std::memcmp(result->pDataBytes + 4, payload.data(), 64));
}

// Items from error frames and from failed transmissions carry the same ErrorCodeId and
// ExtraErrorInfoId pair; only hCop and Timestamp differ between them.
void expect_error_item(const PDU_EVENT_ITEM& item, UNUM32 h_cop, UNUM32 timestamp) {
  EXPECT_EQ(item.ItemType, PDU_IT_ERROR);
  EXPECT_EQ(item.hCop, h_cop);
  EXPECT_EQ(item.pCoPTag, nullptr);
  EXPECT_EQ(item.Timestamp, timestamp);
  auto* error = static_cast<PDU_ERROR_DATA*>(item.pData);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->ErrorCodeId, 0x104u);
  EXPECT_EQ(error->ExtraErrorInfoId, 10004u);
}

// The flags 0x60 combine 0x20 with 0x40. The item is still an error item with the undefined
// handle, and the payload is not carried over.
TEST(EventItems, ErrorFrameBecomesErrorItem) {
  const UNUM8 payload[] = {9, 9};
  // Own-transmission bit too: an error frame is an error frame.
  EventItemPtr item = from_can_rx(fendrel::CanFrame::make(0x55, payload, 0x60, 77));
  expect_error_item(*item, PDU_HANDLE_UNDEF, 77);
}

// Transmit reports take their hCop from the event, not from the frame. The timestamp 0x1'0000'0010
// truncates to 0x10 for both the done report and the failed one.
TEST(EventItems, TransmitReportsCarryTheirComPrimitiveHandle) {
  const UNUM8 payload[] = {0x02, 0x10, 0x03};
  auto frame = fendrel::CanFrame::make(0x7E0, payload, 0, 0x1'0000'0010ULL);

  EventItemPtr done = event_item(fendrel::CanChannelEvent::tx_done(7, frame));
  EXPECT_EQ(done->ItemType, PDU_IT_RESULT);
  EXPECT_EQ(done->hCop, 7u);
  EXPECT_EQ(done->Timestamp, 0x10u);
  auto* result = static_cast<PDU_RESULT_DATA*>(done->pData);
  EXPECT_EQ(bytes_of(result->pDataBytes, result->NumDataBytes),
            (std::vector<UNUM8>{0, 0, 0x07, 0xE0, 0x02, 0x10, 0x03}));

  EventItemPtr failed = event_item(fendrel::CanChannelEvent::tx_failed(8, frame));
  expect_error_item(*failed, 8, 0x10);
}

// Each rx_frame call builds a fresh item, so ItemType and hCop are checked on two separate items.
// An error frame on the receive path keeps PDU_HANDLE_UNDEF too.
TEST(EventItems, ReceivedEventsKeepTheUndefinedHandle) {
  auto frame = fendrel::CanFrame::make(0x100, {}, 0, 1);
  EXPECT_EQ(event_item(fendrel::CanChannelEvent::rx_frame(frame))->ItemType, PDU_IT_RESULT);
  EXPECT_EQ(event_item(fendrel::CanChannelEvent::rx_frame(frame))->hCop, PDU_HANDLE_UNDEF);
  frame.flags = 0x20;
  EventItemPtr error = event_item(fendrel::CanChannelEvent::rx_error_frame(frame));
  expect_error_item(*error, PDU_HANDLE_UNDEF, 1);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The first item fills every field it can with all-ones values (largest 29-bit identifier, flags
// 0x45, timestamp 0xFFFFFFFF) and points pCoPTag at itself. This makes any field that is not
// rewritten on reuse show up in the second item.
TEST(ItemBlocks, ReleasedResultBlocksAreReusedCleared) {
  const UNUM8 eight[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EventItemPtr first = from_can_rx(fendrel::CanFrame::make(0x1FFFFFFF, eight, 0x45, 0xFFFFFFFF));
  first->pCoPTag = first.get();
  const void* address = first.get();
  first.reset();  // released: its block goes to the shared stack

  // A cache passed to from_can_rx takes the block released just before: the same address comes
  // back. Its data length drops from 12 bytes to 5.
  ItemBlockCache cache;
  const UNUM8 one[] = {0x11};
  EventItemPtr second = from_can_rx(fendrel::CanFrame::make(0x7E0, one, 0, 3), &cache);
  EXPECT_EQ(second.get(), address);
  // Nothing of the first item shows through.
  EXPECT_EQ(second->pCoPTag, nullptr);
  EXPECT_EQ(second->hCop, PDU_HANDLE_UNDEF);
  auto* result = static_cast<PDU_RESULT_DATA*>(second->pData);
  EXPECT_EQ(bytes_of(result->RxFlag.pFlagData, result->RxFlag.NumFlagBytes), (std::vector<UNUM8>{0, 0, 0, 0}));
  std::vector<UNUM8> timestamp_flags(16, 0);
  timestamp_flags[0] = 0x80;
  EXPECT_EQ(bytes_of(result->TimestampFlags.pFlagData, result->TimestampFlags.NumFlagBytes), timestamp_flags);
  EXPECT_EQ(result->pExtraInfo->pHeaderBytes, nullptr);
  EXPECT_EQ(result->pExtraInfo->NumFooterBytes, 0u);
  EXPECT_EQ(bytes_of(result->pDataBytes, result->NumDataBytes), (std::vector<UNUM8>{0, 0, 0x07, 0xE0, 0x11}));
}

// A global counter shared by the tests of this binary; count_callback only increments it.
int callbacks = 0;
void PDU_CALLCONV count_callback(T_PDU_EVT, UNUM32, UNUM32, void*, void*) { ++callbacks; }

// The queue is keyed by module 7 and link 3. The tag pushed for ComPrimitive 5 is attached to the
// one queued item whose hCop is 5, and it is removed from cop_tags once used.
TEST(EventQueues, ABatchIsQueuedInOrderWithOneCallback) {
  create_link_queue(7, 3, &count_callback, nullptr, nullptr);
  int tag = 0;
  push_tag(7, 3, 5, &tag);
  std::vector<EventItemPtr> batch;
  for (uint32_t id : {0x100u, 0x101u, 0x102u}) batch.push_back(from_can_rx(fendrel::CanFrame::make(id, {}, 0, 1)));
  batch[1]->hCop = 5;
  queue_events(7, 3, batch);
  EXPECT_EQ(callbacks, 1);
  // Not empty before the next batch: no callback.
  std::vector<EventItemPtr> more;
  more.push_back(from_can_rx(fendrel::CanFrame::make(0x103, {}, 0, 1)));
  queue_events(7, 3, more);
  EXPECT_EQ(callbacks, 1);

  // The guard from lock() is held while the queue is read. Byte 3 of each item's data is the low
  // byte of its identifier, 0x100 + i, so it checks the order of all four items across both
  // batches.
  auto queues = event_queues().lock();
  EventQueue& queue = queues->at(EventQueueKey{7, 3});
  ASSERT_EQ(queue.events.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    const auto* result = static_cast<const PDU_RESULT_DATA*>(queue.events[i]->pData);
    EXPECT_EQ(result->pDataBytes[3], 0x00 + i) << i;
  }
  EXPECT_EQ(queue.events[1]->pCoPTag, &tag);
  EXPECT_TRUE(queue.cop_tags.empty());
}

}  // namespace
}  // namespace velmora
