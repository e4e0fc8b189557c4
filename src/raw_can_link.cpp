// Creating a raw CAN link, its ComParams and its I/O controls. Going on and
// off the bus and the traffic are in link_connection.cpp.
#include "raw_can_link.h"

#include <array>
#include <utility>

#include "channel_data.h"
#include "com_param.h"
#include "logging.h"
#include "module_type.h"
#include "protocol.h"

namespace velmora {

namespace {

// The driver's "init access is held elsewhere" status.
constexpr int32_t STATUS_NO_ACCESS = -31;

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

}  // namespace velmora
