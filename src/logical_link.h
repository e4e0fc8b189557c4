// What a module knows of its ComLogicalLinks, and what the exports call on
// them: the module list and the module and link exports are written against
// this interface, the raw CAN link implements it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>

#include "param_store.h"
#include "poison_lock.h"
#include "velmora/pdu_api.h"

namespace velmora {

// The outcome of starting a ComPrimitive: its handle, or why it did not
// start.
struct ComPrimitiveStart {
  T_PDU_ERROR error = PDU_STATUS_NOERROR;
  UNUM32 h_cop = 0;

  static ComPrimitiveStart started(UNUM32 h_cop) { return {PDU_STATUS_NOERROR, h_cop}; }
  static ComPrimitiveStart failed(T_PDU_ERROR error) { return {error, 0}; }
  bool ok() const noexcept { return error == PDU_STATUS_NOERROR; }
};

// Every operation is called with the link's lock held for writing (and the
// API and module locks above it), so the operations of one link never run
// at the same time. Releasing a link takes it off the bus, closes its
// channel and waits for its receive thread to end.
class LogicalLink {
 public:
  virtual ~LogicalLink() = default;

  // Applies the caller's copy of a ComParam item to the working set.
  virtual T_PDU_ERROR set_com_param(const PDU_PARAM_ITEM& item) = 0;
  // The working set's item for a ComParam id; nothing when the link's
  // protocol and bus type do not have it.
  virtual std::optional<ParamItemRecord> get_com_param(UNUM32 id) = 0;
  virtual T_PDU_ERROR connect() = 0;
  virtual T_PDU_ERROR disconnect() = 0;
  virtual T_PDU_ERROR close() = 0;
  // input and output are the application's and may be null; output is
  // never written by the raw CAN link.
  virtual T_PDU_ERROR ioctl(UNUM32 id, const PDU_DATA_ITEM* input, PDU_DATA_ITEM** output) = 0;
  // data may be empty; control and tag may be null. The tag is the
  // application's and is never dereferenced.
  virtual ComPrimitiveStart start_com_primitive(UNUM32 cop_type, std::span<const UNUM8> data,
                                                const PDU_COP_CTRL_DATA* control, void* tag) = 0;
};

// One link behind its own lock. A module's `links` map holds the only
// lasting reference; an export keeps a second one only for its call, so
// dropping the map entry releases the link.
using LockedLink = PoisonRwLock<std::unique_ptr<LogicalLink>>;
using SharedLink = std::shared_ptr<LockedLink>;

inline SharedLink make_shared_link(std::unique_ptr<LogicalLink> link) {
  auto shared = std::make_shared<LockedLink>();
  *shared->write() = std::move(link);
  return shared;
}

// Link handle to link, iterated in ascending handle order.
using LinkMap = std::map<UNUM32, SharedLink>;

}  // namespace velmora
