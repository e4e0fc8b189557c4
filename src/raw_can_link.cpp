// The raw CAN link: its creation, its ComParams and I/O controls, going on
// and off the bus, and its ComPrimitives.
#include "raw_can_link.h"

#include <array>
#include <cstdint>
#include <utility>

#include "bus_rates.h"
#include "channel_data.h"
#include "com_param.h"
#include "event_queue.h"
#include "logging.h"
#include "message_format.h"
#include "module_type.h"
#include "protocol.h"
#include "text.h"

namespace velmora {

namespace {

using fendrel::STATUS_INVALID_HANDLE;
using fendrel::STATUS_NO_ACCESS;
using fendrel::STATUS_NOT_SUPPORTED;
using fendrel::STATUS_TX_QUEUE_FULL;

struct OpenAttempt {
  bool can_fd;
  bool accept_virtual;
  bool no_init_access;
};

// CAN FD first, then classic; the attempts without init access come last,
// for a channel whose bus parameters another handle owns.
constexpr std::array<OpenAttempt, 4> OPEN_ATTEMPTS{{
    {true, true, false},
    {false, true, false},
    {true, true, true},
    {false, true, true},
}};

std::optional<int32_t> find_channel(const ChannelIdentity& identity) {
  auto count = fendrel::enum_hardware_ex();
  ChannelIdentityIter channels(count.ok() ? count.value() : 0);
  while (auto found = channels.next()) {
    if (found->second == identity) return static_cast<int32_t>(found->first);
  }
  return std::nullopt;
}

fendrel::Result<fendrel::CanChannel> open_channel(int32_t channel) {
  std::optional<fendrel::FendrelError> last_error;
  for (const OpenAttempt& attempt : OPEN_ATTEMPTS) {
    auto opened = fendrel::CanChannel::open(channel, attempt.can_fd, attempt.accept_virtual, attempt.no_init_access,
                                            false, false, 1);
    if (opened.ok()) return opened;
    last_error = std::move(opened).error();
  }
  return std::move(*last_error);
}

std::shared_ptr<RawCanLogicalLink::Params> new_params() {
  return std::make_shared<RawCanLogicalLink::Params>(std::in_place, PROTOCOL_ISO_11898_RAW,
                                                     BUS_TYPE_ISO_11898_2_DWCAN);
}

// Byte 2 of a ComPrimitive's TxFlag, bit 0: send with a 29-bit identifier.
constexpr std::size_t TX_FLAG_EXT_BYTE = 2;

// The channel refuses larger identifiers before anything is sent, so no
// transmit report follows them. (It also refuses identifier kinds that a
// channel was opened without; a link opens its channel with both kinds.)
constexpr uint32_t MAX_CAN_ID = 0x7FFFFFFF;

T_PDU_ERROR bus_params_error(const fendrel::FendrelError& error) {
  VLOG_ERROR("Failed to set bus params: {}", fendrel::debug_string(error));
  if (error.status == STATUS_NOT_SUPPORTED) return PDU_ERR_INVALID_PARAMETERS;
  if (error.status == STATUS_NO_ACCESS) return PDU_ERR_RESOURCE_BUSY;
  return PDU_ERR_FCT_FAILED;
}

uint32_t tx_flags(const PDU_COP_CTRL_DATA* control) {
  if (!control) return 0;
  const PDU_FLAG_DATA& flag = control->TxFlag;
  if (flag.NumFlagBytes < 4 || !flag.pFlagData) return 0;
  return (flag.pFlagData[TX_FLAG_EXT_BYTE] & 0x01) ? fendrel::MSG_EXT : 0;
}

uint32_t big_endian_id(std::span<const UNUM8> data) {
  return (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | uint32_t{data[3]};
}

T_PDU_ERROR write_error_code(const fendrel::FendrelWriteError& error) {
  if (error.status == STATUS_TX_QUEUE_FULL) return PDU_ERR_TX_QUEUE_FULL;
  if (error.status == STATUS_INVALID_HANDLE) return PDU_ERR_INVALID_HANDLE;
  VLOG_ERROR("Failed to write CAN frame: {}", fendrel::debug_string(error));
  return PDU_ERR_FCT_FAILED;
}

std::string debug_thread_error(const std::system_error& error) {
  return format("Os { code: {}, message: {} }", error.code().value(), fendrel::debug_quoted(error.what()));
}

}  // namespace

std::variant<std::unique_ptr<RawCanLogicalLink>, T_PDU_ERROR> RawCanLogicalLink::create(
    const ChannelIdentity& identity, UNUM32 h_mod, UNUM32 h_cll) {
  std::optional<int32_t> number = find_channel(identity);
  if (!number) {
    VLOG_ERROR("Could not find connected channel for identity: {}", debug_text(identity));
    return PDU_ERR_INVALID_HANDLE;
  }
  auto opened = open_channel(*number);
  if (!opened.ok()) {
    VLOG_ERROR("Failed to create CAN channel {}", fendrel::debug_string(opened.error()));
    return opened.error().status == STATUS_NO_ACCESS ? PDU_ERR_RESOURCE_BUSY : PDU_ERR_FCT_FAILED;
  }
  return std::unique_ptr<RawCanLogicalLink>(new RawCanLogicalLink(std::move(opened).value(), h_mod, h_cll));
}

RawCanLogicalLink::RawCanLogicalLink(fendrel::CanChannel channel, UNUM32 h_mod, UNUM32 h_cll)
    : h_mod_(h_mod),
      h_cll_(h_cll),
      active_params_(new_params()),
      working_params_(new_params()),
      channel_(std::move(channel)) {}

// A parameter set whose lock was left poisoned is still whole (every change
// to it is a single map operation), so it is used as it is.

T_PDU_ERROR RawCanLogicalLink::set_com_param(const PDU_PARAM_ITEM& item) {
  auto working = working_params_->lock();
  return working->set_param_by_item(item);
}

std::optional<ParamItemRecord> RawCanLogicalLink::get_com_param(UNUM32 id) {
  auto working = working_params_->lock();
  return working->get_param_item_by_pid(id);
}

T_PDU_ERROR RawCanLogicalLink::close() { return PDU_STATUS_NOERROR; }

T_PDU_ERROR RawCanLogicalLink::ioctl(UNUM32 id, const PDU_DATA_ITEM* input, PDU_DATA_ITEM** output) {
  // Message filters are accepted but not applied: every received frame is
  // delivered. The other controls have nothing to do on a raw CAN link.
  if (id != IOCTL_START_MSG_FILTER.id) return PDU_STATUS_NOERROR;
  if (!input || input->ItemType != PDU_IT_IO_FILTER) return PDU_ERR_INVALID_PARAMETERS;
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR RawCanLogicalLink::connect() {
  // Held for the whole connect; the working set only while it is copied.
  auto active = active_params_->lock();
  {
    auto working = working_params_->lock();
    *active = *working;
  }

  std::optional<UNUM32> loopback = CP_LOOPBACK.get_value(*active);
  if (!loopback) {
    VLOG_ERROR("Failed to get loopback value");
    return PDU_ERR_FCT_FAILED;
  }
  loopback_ = *loopback != 0;

  if (auto echo = channel_.set_local_tx_echo(false); !echo.ok()) {
    VLOG_ERROR("Failed to unset local_tx_echo {}", fendrel::debug_string(echo.error()));
    return PDU_ERR_FCT_FAILED;
  }

  if (T_PDU_ERROR error = configure_bus(*active)) return error;

  auto receiver = channel_.bus_on();
  if (!receiver.ok()) {
    VLOG_ERROR("Failed to start CAN channel: {}", fendrel::debug_string(receiver.error()));
    return PDU_ERR_FCT_FAILED;
  }
  VLOG_INFO("Bus on h_mod={} h_cll={}", h_mod_, h_cll_);

  try {
    // A thread still held from an earlier bus-on period has seen its event
    // channel closed (bus on succeeded, so the channel was off the bus); it
    // is waited for once the export's locks are released.
    rx_thread_.emplace(ReceiveThread::start(std::move(receiver).value(), h_mod_, h_cll_, queue_generation_));
  } catch (const std::system_error& error) {
    VLOG_ERROR("Failed to start CAN RX thread: {}", debug_thread_error(error));
    return PDU_ERR_FCT_FAILED;
  }
  VLOG_INFO("Started CAN RX thread for h_mod={} h_cll={}", h_mod_, h_cll_);
  connected_ = true;
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR RawCanLogicalLink::configure_bus(const ParamStore& active) {
  if (!CP_SYNC_JUMP_WIDTH.get_value(active)) {
    VLOG_ERROR("Failed to get SJW value");
    return PDU_ERR_FCT_FAILED;
  }
  std::optional<UNUM32> baudrate = CP_BAUDRATE.get_value(active);
  if (!baudrate) {
    VLOG_ERROR("Could not get baudrate value");
    return PDU_ERR_FCT_FAILED;
  }
  std::optional<int32_t> classic = classic_rate_id(*baudrate);
  if (!classic) {
    VLOG_ERROR("Invalid baudrate value: {}", *baudrate);
    return PDU_ERR_INVALID_PARAMETERS;
  }
  if (!CP_BIT_SAMPLE_POINT.get_value(active)) {
    VLOG_ERROR("Failed to get sample point value");
    return PDU_ERR_FCT_FAILED;
  }
  std::optional<UNUM32> fd_baudrate = CP_CANFD_BAUDRATE.get_value(active);
  if (!fd_baudrate) {
    VLOG_ERROR("Could not get CP_CANFDBaudrate value");
    return PDU_ERR_FCT_FAILED;
  }

  if (*fd_baudrate == 0) {
    auto set = channel_.set_bus_params(*classic);
    return set.ok() ? T_PDU_ERROR{PDU_STATUS_NOERROR} : bus_params_error(set.error());
  }

  std::optional<UNUM32> fd_sample_point = CP_CANFD_BIT_SAMPLE_POINT.get_value(active);
  if (!fd_sample_point) {
    VLOG_ERROR("Failed to get CAN FD sample point value");
    return PDU_ERR_FCT_FAILED;
  }
  if (!is_fd_sample_point(*fd_sample_point)) {
    VLOG_ERROR("Invalid sample point value for CAN FD: {}", *fd_sample_point);
    return PDU_ERR_INVALID_PARAMETERS;
  }
  std::optional<int32_t> data_rate = fd_data_rate_id(*fd_sample_point, *fd_baudrate);
  if (!data_rate) return PDU_ERR_INVALID_PARAMETERS;
  std::optional<int32_t> arbitration = fd_arbitration_rate_id(*baudrate);
  if (!arbitration) {
    VLOG_ERROR("Invalid baudrate value for the CAN FD arbitration phase: {}", *baudrate);
    return PDU_ERR_INVALID_PARAMETERS;
  }
  auto set = channel_.set_bus_params_fd(*arbitration, *data_rate);
  return set.ok() ? T_PDU_ERROR{PDU_STATUS_NOERROR} : bus_params_error(set.error());
}

RawCanLogicalLink::~RawCanLogicalLink() {
  // Before the members go: the teardown waits for the callback running now,
  // not for one per event still buffered.
  if (rx_thread_) rx_thread_->silence();
}

T_PDU_ERROR RawCanLogicalLink::disconnect() {
  if (rx_thread_) rx_thread_->silence();
  if (!channel_.bus_off().ok()) {
    // Still on the bus: the application goes on hearing of its frames.
    if (rx_thread_) rx_thread_->resume();
    return PDU_ERR_FCT_FAILED;
  }
  connected_ = false;
  if (!rx_thread_) {
    VLOG_ERROR("No thread to join on disconnect");
    return PDU_STATUS_NOERROR;
  }
  ReceiveThread thread = std::move(*rx_thread_);
  rx_thread_.reset();
  // The channel is closed, so the thread ends once its current callback has
  // returned and it has queued what was still buffered; the export waits
  // for it after releasing its locks. Called from that very callback, the
  // thread ends after the callback returns.
  thread.end();
  return PDU_STATUS_NOERROR;
}

UNUM32 following_cop_handle(UNUM32 handle) noexcept {
  const UNUM32 next = handle + 1;
  return next == PDU_HANDLE_UNDEF ? 0 : next;
}

ComPrimitiveStart RawCanLogicalLink::start_com_primitive(UNUM32 cop_type, std::span<const UNUM8> data,
                                                         const PDU_COP_CTRL_DATA* control, void* tag) {
  if (!connected_) return ComPrimitiveStart::failed(PDU_ERR_CLL_NOT_CONNECTED);
  // Too short to hold the identifier: nothing is sent and no handle given.
  if (data.size() < 4) return ComPrimitiveStart::failed(PDU_ERR_INVALID_PARAMETERS);
  const uint32_t id = big_endian_id(data);
  const uint32_t flags = tx_flags(control);
  const UNUM32 handle = next_cop_handle_;
  // A report for this handle follows the write whether the driver takes the
  // frame or refuses it.
  const bool reported = loopback_ && id <= MAX_CAN_ID;
  // Before the write: its report is published on this thread and may reach
  // the receive thread before write returns.
  if (reported && tag) push_tag(h_mod_, h_cll_, handle, tag);
  auto written = channel_.write(id, data.subspan(4), flags, loopback_, handle);
  // A refused write that was reported uses up its handle too: its report
  // names the handle (with this ComPrimitive's tag), so no later
  // ComPrimitive may share it.
  if (written.ok() || reported) next_cop_handle_ = following_cop_handle(handle);
  if (!written.ok()) return ComPrimitiveStart::failed(write_error_code(written.error()));
  return ComPrimitiveStart::started(handle);
}

}  // namespace velmora
