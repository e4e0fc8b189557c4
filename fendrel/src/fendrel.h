// The CAN channel layer: the binding of the CAN driver library, channel
// enumeration and channel data, and CanChannel with its reader thread and
// channel events.
#pragma once

#include "broadcast.h"
#include "can_channel.h"
#include "channel_data.h"
#include "channel_event.h"
#include "fendrel_dll.h"
#include "log.h"
#include "result.h"
#include "stop_signal.h"
#include "write_error.h"
