// The raw CAN ComLogicalLink: one CAN channel of the module, opened when the
// link is created, with the link's ComParams in two sets. The working set is
// what the application sets and reads; connect copies it into the active set
// and configures the channel from that copy, so a new value reaches the bus
// only at the next connect.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "can_channel.h"
#include "channel_identity.h"
#include "logical_link.h"
#include "param_store.h"
#include "poison_lock.h"
#include "receive_thread.h"

namespace velmora {

// The ComPrimitive handle after `handle`. PDU_HANDLE_UNDEF is skipped: it is
// the hCop of every received frame, so a ComPrimitive under it could lend
// its tag to a received frame.
UNUM32 following_cop_handle(UNUM32 handle) noexcept;

class RawCanLogicalLink final : public LogicalLink {
 public:
  using Params = PoisonMutex<ParamStore>;

  // Finds the channel whose identity is the module's and opens it: the link,
  // or PDU_ERR_INVALID_HANDLE when no channel has that identity,
  // PDU_ERR_RESOURCE_BUSY or PDU_ERR_FCT_FAILED when it cannot be opened.
  // The caller holds the API lock, FENDREL_HW_ENUM_LOCK and then the
  // module's lock: module discovery takes a module's lock under
  // FENDREL_HW_ENUM_LOCK, so the two are always taken in that order.
  static std::variant<std::unique_ptr<RawCanLogicalLink>, T_PDU_ERROR> create(const ChannelIdentity& identity,
                                                                               UNUM32 h_mod, UNUM32 h_cll);

  // Release: no callback starts any more; the channel goes off the bus and
  // closes its handles; then the receive thread, which drains its closed
  // event channel into the queue, is waited for, so nothing of the link runs
  // once it is released (on the receive thread itself, from its callback,
  // the thread ends after the callback returns).
  ~RawCanLogicalLink() override;

  T_PDU_ERROR set_com_param(const PDU_PARAM_ITEM& item) override;
  std::optional<ParamItemRecord> get_com_param(UNUM32 id) override;
  T_PDU_ERROR connect() override;
  T_PDU_ERROR disconnect() override;
  T_PDU_ERROR close() override;
  T_PDU_ERROR ioctl(UNUM32 id, const PDU_DATA_ITEM* input, PDU_DATA_ITEM** output) override;
  ComPrimitiveStart start_com_primitive(UNUM32 cop_type, std::span<const UNUM8> data,
                                        const PDU_COP_CTRL_DATA* control, void* tag) override;

  // The generation of the link's event queue, made after the link: its
  // receive threads queue to that one only.
  void use_queue(std::uint64_t generation) noexcept { queue_generation_ = generation; }

  UNUM32 h_mod() const noexcept { return h_mod_; }
  UNUM32 h_cll() const noexcept { return h_cll_; }

 private:
  RawCanLogicalLink(fendrel::CanChannel channel, UNUM32 h_mod, UNUM32 h_cll);

  // Sets the channel's bit rates from the active set; the code to return.
  T_PDU_ERROR configure_bus(const ParamStore& active);

  // Members are released in reverse order: the channel first, then the
  // working and active sets, the receive thread's handle last.
  UNUM32 h_mod_;
  UNUM32 h_cll_;
  std::uint64_t queue_generation_ = 0;
  UNUM32 next_cop_handle_ = 0;
  // "CP_Loopback" as the last connect read it: ask for transmit reports.
  bool loopback_ = false;
  // From a connect that succeeded to the disconnect's bus off: only then
  // are ComPrimitives written (a channel off the bus would keep the frame
  // and send it at the next bus on).
  bool connected_ = false;
  std::optional<ReceiveThread> rx_thread_;
  std::shared_ptr<Params> active_params_;
  std::shared_ptr<Params> working_params_;
  fendrel::CanChannel channel_;
};

}  // namespace velmora
