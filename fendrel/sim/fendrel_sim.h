/*
 * fendrel_sim.h: the simulated fendrel CAN driver.
 *
 * The library libfendrel.so (Windows: fendrel32.dll) stands in for the
 * maker's CAN driver on machines without the hardware. It exports the 28
 * driver functions below under their own names with the platform's C calling
 * convention, and beside them a test control interface under the prefix
 * "fsim".
 *
 * Only tests, the example and the benchmarks include this header. The
 * channel layer binds the driver functions by name at run time and never
 * includes it. Tests link against the `fendrel_sim` target, so the library
 * that the channel layer later opens by name is the very instance that the
 * test controls (same soname on Linux, same DLL on Windows).
 *
 * ---------------------------------------------------------------------------
 * Model
 * ---------------------------------------------------------------------------
 * Cards hold channels; every channel sits on one virtual bus. A channel has
 * a *slot*: its position in the configuration (0, 1, ...), which never
 * changes. Its *channel number* (what fdrOpenChannel and fdrGetChannelData
 * take) is its position among the plugged-in channels. With nothing
 * unplugged the two agree. Unplugging a channel renumbers the ones after it,
 * as a real driver does after re-enumeration.
 *
 * Channel data items (fdrGetChannelData):
 *    4  u32  card type                       (card "type")
 *    5  u32  serial number, low 32 bits      (card "serial")
 *    6  u32  channel on card, from 0
 *    7  u64  serial number                   (card "serial")
 *    9  u32  firmware version                (card "firmware")
 *   10  u32  hardware version                (card "hardware")
 *   11  u64  EAN                             (card "ean")
 *   26  text channel name, NUL-terminated    (channel "name")
 * A numeric item needs a buffer of at least its size; a text item needs
 * room for its NUL. A short buffer gives FDR_ERR_PARAM, an unknown item
 * FDR_ERR_PARAM, a channel number out of range FDR_ERR_NOTFOUND.
 *
 * Handles: small integers, the lowest free one first (so after
 * fsimReset() the first fdrOpenChannel returns 0, the next 1, ...).
 *
 * Open flags (fdrOpenChannel):
 *   0x008 FDR_OPEN_EXCLUSIVE       no other handle may share the channel
 *   0x020 FDR_OPEN_ACCEPT_VIRTUAL  virtual channels open only with this flag
 *                                  (FDR_ERR_NOTFOUND otherwise)
 *   0x040 FDR_OPEN_SHARED_RX       accepted; no effect in the simulation
 *   0x080 FDR_OPEN_REQUIRE_INIT    take init access or fail with
 *                                  FDR_ERR_NO_ACCESS (-31) when another
 *                                  handle of the channel holds it
 *   0x100 FDR_OPEN_NO_INIT         never take init access
 *   0x400 FDR_OPEN_CAN_FD          CAN FD mode; FDR_ERR_NOT_SUPPORTED (-19)
 *                                  on a channel without CAN FD
 *   Any other bit: FDR_ERR_PARAM. With neither 0x080 nor 0x100 the handle
 *   takes init access when it is free. Closing the holder frees it.
 *
 * I/O controls (fdrIoCtl, buffer of a 32-bit value, size 4):
 *   6  FDR_IOCTL_SET_TIMER_SCALE   timer units in microseconds per tick
 *                                  (1..1000000; default 1000, i.e. ms)
 *   32 FDR_IOCTL_SET_LOCAL_TXECHO  0 off, 1 on (default on)
 *   Other functions: FDR_ERR_NOT_IMPLEMENTED. Size other than 4 or a null
 *   buffer: FDR_ERR_PARAM.
 *
 * Bus parameters (fdrSetBusParams / fdrSetBusParamsFd): classic rate
 * identifiers -1 1 Mbit/s, -2 500k, -3 250k, -4 125k, -5 100k, -6 62k,
 * -7 50k, -8 83k, -9 10k; CAN FD identifiers -1000 500k/80%, -1001 1M/80%,
 * -1002 2M/80%, -1003 4M/80%, -1004 8M/60%, -1005 8M/80%, -1006 8M/70%,
 * -1007 2M/60%. fdrSetBusParams takes a classic identifier, or (on a handle
 * opened with FDR_OPEN_CAN_FD) a CAN FD one as the arbitration rate;
 * fdrSetBusParamsFd takes a CAN FD identifier as the data-phase rate on a
 * CAN FD handle. The five (three) trailing values must be 0 or describe
 * the same rate; the simulation ignores them. Other identifiers:
 * FDR_ERR_PARAM; a CAN FD identifier on a classic handle:
 * FDR_ERR_NOT_SUPPORTED. A handle without init access gets
 * FDR_ERR_NO_INIT_ACCESS (-32) and the bus keeps its rates: this is the
 * answer that callers take as success, as with a real driver whose second
 * handle on a channel cannot change the rate. The rates are kept per channel
 * and do not affect delivery.
 *
 * Message flags: 0x004 FDR_MSG_EXT (29-bit identifier), 0x020 FDR_MSG_ERROR
 * (error frame), 0x040 FDR_MSG_TXACK (the channel's own transmission, set
 * only on received frames), 0x001 FDR_MSG_RTR (remote request), 0x10000
 * FDR_MSG_FDF, 0x20000 FDR_MSG_BRS. Other bits are passed through.
 *
 * fdrWrite: the identifier must be below 0x800 (standard) or 0x20000000
 * (FDR_MSG_EXT), the length at most 8 on a classic handle or one of the
 * CAN FD lengths (0..8, 12, 16, 20, 24, 32, 48, 64) on a CAN FD handle;
 * otherwise FDR_ERR_PARAM. On a handle that is on the bus, the frame is put
 * on its bus at once: it reaches every on-bus handle of the other channels
 * on that bus, and every other on-bus handle of its own channel whose local
 * transmit echo is on (with FDR_MSG_TXACK added). On a handle off the bus,
 * the frame waits in the handle's transmit queue (256 frames, then
 * FDR_ERR_TXBUFOFL) and goes out at the handle's fdrBusOn; fdrBusOff
 * discards waiting frames. fdrWriteSync returns 0 when the handle has no
 * waiting frame, FDR_ERR_TIMEOUT when the wait ends first.
 *
 * Peer node: on a bus with the peer on, every frame that a channel writes
 * with a standard identifier (flag 0x004 clear), that is not an error frame
 * and whose identifier is at most 0x7F7, is answered at once by a frame
 * with the identifier plus 8 and the same data bytes and flags; the answer
 * reaches every on-bus handle on the bus (the writer's channel too, without
 * FDR_MSG_TXACK). The peer answers no periodic, injected or peer frame.
 *
 * Receive queues: 4096 frames per handle; further frames are dropped and
 * counted as overruns (fdrReadErrorCounters). fdrReadWait blocks on a
 * condition variable until a frame is there, its wait ends
 * (FDR_ERR_NOMSG), or the handle is closed (FDR_ERR_INVHANDLE).
 *
 * Timer: every channel has a clock started when its configuration was
 * loaded; qzReadTimer and frame times give it in the handle's units (see
 * FDR_IOCTL_SET_TIMER_SCALE), truncated to 32 bits. A frame's time is taken
 * when it reaches the receive queue.
 *
 * The driver's state lives for the life of the process once any function
 * has been called; the library is meant to stay loaded from then on (an
 * unloaded library's state is lost and not freed).
 *
 * fdrInitializeLibrary must come before any other call except
 * fdrGetErrorText and fdrGetVersionEx (else FDR_ERR_NOT_INITIALIZED);
 * fdrUnloadLibrary closes every handle and undoes it. fsimReset() keeps
 * this state.
 *
 * An unplugged channel's handles stay allocated until closed: every call on
 * them except fdrClose answers FDR_ERR_HW_GONE. A reader blocked in
 * fdrReadWait at the unplugging returns it at once; a later fdrReadWait
 * answers it only after its full wait, so that a reader looping on it does
 * not spin (fsimPaceGoneReads(0): at once). Replugging does not revive
 * them.
 *
 * Statuses: the FDR_ERR_* values below, each with its default text in its
 * comment (fdrGetErrorText; for a status it does not know it returns
 * FDR_ERR_PARAM and writes nothing).
 */
#ifndef FENDREL_SIM_H
#define FENDREL_SIM_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(FENDREL_SIM_BUILD)
#    define FSIM_API __declspec(dllexport)
#  else
#    define FSIM_API __declspec(dllimport)
#  endif
#else
#  define FSIM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
  FDR_OK = 0,                   /* "No error" */
  FDR_ERR_PARAM = -1,           /* "Error in parameter" */
  FDR_ERR_NOMSG = -2,           /* "No messages available" */
  FDR_ERR_NOTFOUND = -3,        /* "Specified channel not found" */
  FDR_ERR_NOMEM = -4,           /* "Out of memory" */
  FDR_ERR_TIMEOUT = -7,         /* "Timeout occurred" */
  FDR_ERR_NOT_INITIALIZED = -9, /* "Library not initialized" */
  FDR_ERR_INVHANDLE = -10,      /* "Handle is invalid" */
  FDR_ERR_TXBUFOFL = -13,       /* "Transmit buffer overflow" */
  FDR_ERR_NOT_SUPPORTED = -19,  /* "Not supported by this channel" */
  FDR_ERR_NO_ACCESS = -31,      /* "Init access is held by another handle" */
  FDR_ERR_NO_INIT_ACCESS = -32, /* "No init access, bus parameters unchanged" */
  FDR_ERR_NOT_IMPLEMENTED = -33,/* "Not implemented" */
  FDR_ERR_HW_GONE = -34         /* "The channel's hardware was removed" */
};

enum {
  FDR_OPEN_EXCLUSIVE = 0x008,
  FDR_OPEN_ACCEPT_VIRTUAL = 0x020,
  FDR_OPEN_SHARED_RX = 0x040,
  FDR_OPEN_REQUIRE_INIT = 0x080,
  FDR_OPEN_NO_INIT = 0x100,
  FDR_OPEN_CAN_FD = 0x400
};

enum {
  FDR_MSG_RTR = 0x001,
  FDR_MSG_EXT = 0x004,
  FDR_MSG_ERROR = 0x020,
  FDR_MSG_TXACK = 0x040,
  FDR_MSG_FDF = 0x10000,
  FDR_MSG_BRS = 0x20000
};

enum {
  FDR_IOCTL_SET_TIMER_SCALE = 6,
  FDR_IOCTL_SET_LOCAL_TXECHO = 32
};

enum {
  FDR_ITEM_CARD_TYPE = 4,
  FDR_ITEM_SERIAL_U32 = 5,
  FDR_ITEM_CHANNEL_ON_CARD = 6,
  FDR_ITEM_SERIAL = 7,
  FDR_ITEM_FIRMWARE = 9,
  FDR_ITEM_HARDWARE = 10,
  FDR_ITEM_EAN = 11,
  FDR_ITEM_NAME = 26
};

/* fdrReadStatus bits. */
enum {
  FDR_STAT_ON_BUS = 0x01,
  FDR_STAT_OFF_BUS = 0x02,
  FDR_STAT_TX_PENDING = 0x04,
  FDR_STAT_RX_PENDING = 0x08,
  FDR_STAT_OVERRUN = 0x10
};

/* Bit timing in time quanta, for the four *Tq functions. */
typedef struct fdrBusTiming {
  uint32_t bitrate;   /* bit/s */
  uint32_t tq;        /* quanta per bit: 1 + prop + phase1 + phase2 */
  uint32_t prop;
  uint32_t phase1;
  uint32_t phase2;
  uint32_t sjw;       /* at most phase2 */
  uint32_t prescaler; /* the simulation keeps it, nothing more */
} fdrBusTiming;

/* ------------------------------------------------------------------------
 * The 28 driver functions, in binding order. Every function returns a
 * status (FDR_OK or a negative FDR_ERR_*), fdrOpenChannel a handle >= 0 or
 * a negative status.
 * ---------------------------------------------------------------------- */
FSIM_API int32_t fdrInitializeLibrary(void);
FSIM_API int32_t fdrUnloadLibrary(void);
/* Writes the status's text, NUL-terminated, when it fits in size bytes. */
FSIM_API int32_t fdrGetErrorText(int32_t status, char* text, uint32_t size);
/* item 0: the driver's version as major << 16 | minor. */
FSIM_API int32_t fdrGetVersionEx(uint32_t item, uint32_t* version);
/* The count of the last fdrEnumHardwareEx (0 before the first). */
FSIM_API int32_t fdrGetNumberOfChannels(int32_t* count);
FSIM_API int32_t fdrEnumHardwareEx(int32_t* count);
FSIM_API int32_t fdrGetChannelData(int32_t channel, int32_t item, void* buffer, uint32_t size);
FSIM_API int32_t fdrOpenChannel(int32_t channel, int32_t flags);
FSIM_API int32_t fdrClose(int32_t handle);
FSIM_API int32_t fdrIoCtl(int32_t handle, uint32_t function, void* buffer, uint32_t size);
/* mode 0 silent, 1 normal (default); the simulation delivers in both. */
FSIM_API int32_t fdrSetBusOutputControl(int32_t handle, uint32_t mode);
FSIM_API int32_t fdrGetBusOutputControl(int32_t handle, uint32_t* mode);
FSIM_API int32_t fdrSetBusParams(int32_t handle, int32_t rate, uint32_t tseg1, uint32_t tseg2,
                                 uint32_t sjw, uint32_t samples, uint32_t sync_mode);
FSIM_API int32_t fdrSetBusParamsFd(int32_t handle, int32_t rate, uint32_t tseg1, uint32_t tseg2,
                                   uint32_t sjw);
FSIM_API int32_t fdrSetBusParamsTq(int32_t handle, const fdrBusTiming* timing);
FSIM_API int32_t fdrSetBusParamsFdTq(int32_t handle, const fdrBusTiming* arbitration,
                                     const fdrBusTiming* data);
FSIM_API int32_t fdrGetBusParamsTq(int32_t handle, fdrBusTiming* timing);
FSIM_API int32_t fdrGetBusParamsFdTq(int32_t handle, fdrBusTiming* arbitration,
                                     fdrBusTiming* data);
FSIM_API int32_t fdrBusOn(int32_t handle);
FSIM_API int32_t fdrBusOff(int32_t handle);
FSIM_API int32_t fdrReadStatus(int32_t handle, uint32_t* status_flags);
FSIM_API int32_t fdrReadErrorCounters(int32_t handle, uint32_t* tx_errors, uint32_t* rx_errors,
                                      uint32_t* overruns);
FSIM_API int32_t fdrWrite(int32_t handle, int32_t id, const void* data, uint32_t length,
                          uint32_t flags);
FSIM_API int32_t fdrWriteSync(int32_t handle, uint32_t wait_ms);
/* fdrWrite, then fdrWriteSync with the wait. */
FSIM_API int32_t fdrWriteWait(int32_t handle, int32_t id, const void* data, uint32_t length,
                              uint32_t flags, uint32_t wait_ms);
/* fdrReadWait without waiting. */
FSIM_API int32_t fdrRead(int32_t handle, int32_t* id, void* data, uint32_t* length,
                         uint32_t* flags, uint32_t* time);
/* data must hold 64 bytes. length receives the frame's length, which may be
 * above 64 for an injected frame; at most 64 bytes are copied. */
FSIM_API int32_t fdrReadWait(int32_t handle, int32_t* id, void* data, uint32_t* length,
                             uint32_t* flags, uint32_t* time, uint32_t wait_ms);
FSIM_API int32_t qzReadTimer(int32_t handle, uint32_t* time);

/* ------------------------------------------------------------------------
 * Test control interface. Every function returns 0 (or a count, a slot, an
 * index) on success and FSIM_ERR_* (negative) on a refused argument. All of
 * them are safe to call from any thread at any time.
 * ---------------------------------------------------------------------- */
enum {
  FSIM_ERR_ARG = -1000,     /* an argument is out of range or null */
  FSIM_ERR_CONFIG = -1001,  /* configuration text or file refused */
  FSIM_ERR_TIMEOUT = -1002  /* a wait of the control interface ended */
};

/* --- Configuration ---------------------------------------------------- */

/* Back to the default configuration: one card (EAN 73-30130-10001-7, serial
 * 10001, type 48, firmware 0x00030002, hardware 0x00020001) with two CAN FD
 * channels "Fendrel Sim CAN 1" and "Fendrel Sim CAN 2" on the bus "can0",
 * peer on, no periodic traffic. Closes every handle (blocked readers wake
 * with FDR_ERR_INVHANDLE), clears faults, the call record and its filter,
 * error texts, item overrides, the reported-count override, injected and
 * queued frames and floods. FENDREL_SIM_CONFIG is not read again. Keeps the
 * library initialized. Call it only while no channel of the channel layer is
 * open: a reader thread left behind would find its handle gone. */
FSIM_API int32_t fsimReset(void);

/* Replaces the configuration by the text (format in fendrel/sim/README.md),
 * with the same clearing as fsimReset. On FSIM_ERR_CONFIG the old
 * configuration stays and, when error is not null, a NUL-terminated message
 * ("line N: ...") is written into it (truncated to error_size). */
FSIM_API int32_t fsimLoadConfig(const char* text, char* error, uint32_t error_size);
FSIM_API int32_t fsimLoadConfigFile(const char* path_utf8, char* error, uint32_t error_size);

/* Programmatic building: fsimConfigClear empties the configuration (no
 * card, channel or bus; clearing as fsimReset); the others add to it. */
FSIM_API int32_t fsimConfigClear(void);
/* Returns the bus index. peer: 0 off, 1 on. */
FSIM_API int32_t fsimAddBus(const char* name, int32_t peer);
/* Returns the card index. */
FSIM_API int32_t fsimAddCard(uint64_t ean, uint64_t serial, uint32_t card_type, uint32_t firmware,
                             uint32_t hardware);
enum { FSIM_CHANNEL_FD = 1, FSIM_CHANNEL_VIRTUAL = 2 };
/* Adds a plugged-in channel to the card, on the bus; name may be null for
 * "Fendrel Sim CAN <slot + 1>". options: FSIM_CHANNEL_* bits. Returns the
 * slot. */
FSIM_API int32_t fsimAddChannel(int32_t card, int32_t bus, uint32_t options, const char* name);
FSIM_API int32_t fsimSetPeer(int32_t bus, int32_t on);
/* A node on the bus that sends the frame every period_ms (>= 1), count
 * times (0: for ever). Returns its index. */
FSIM_API int32_t fsimAddPeriodic(int32_t bus, uint32_t id, uint32_t flags, const void* data,
                                 uint32_t length, uint32_t period_ms, uint32_t count);
/* How many frames periodic number index has sent so far. */
FSIM_API int64_t fsimPeriodicSent(int32_t index);

/* Counts for tests: configured slots, plugged-in channels. */
FSIM_API int32_t fsimSlotCount(void);
FSIM_API int32_t fsimChannelCount(void);
/* The channel number of a slot, or -1 while it is unplugged. */
FSIM_API int32_t fsimChannelOfSlot(int32_t slot);

/* --- Hot plug --------------------------------------------------------- */

/* Removes the slot's channel; the channels after it move down by one. */
FSIM_API int32_t fsimUnplug(int32_t slot);
/* Plugs the slot's channel back in at channel number at (0..count; -1: after
 * the plugged-in channels of lower slots, i.e. where it was). */
FSIM_API int32_t fsimReplug(int32_t slot, int32_t at);
/* on 0: reads on a removed channel's handles fail at once, every time, as
 * with a device whose driver gives up without waiting; on 1 (the default,
 * restored by fsimReset): after the first, each waits out its whole wait. */
FSIM_API int32_t fsimPaceGoneReads(int32_t on);

/* --- Channel data ----------------------------------------------------- */

/* Replaces the raw bytes that item reports for the slot (size 0..1024;
 * a text item is given with its NUL, or without one to test a reader). */
FSIM_API int32_t fsimSetItem(int32_t slot, int32_t item, const void* bytes, uint32_t size);
/* Makes the item fail with status (status 0: back to normal). */
FSIM_API int32_t fsimFailItem(int32_t slot, int32_t item, int32_t status);
/* fdrEnumHardwareEx reports count (possibly negative) with status 0;
 * enable 0 goes back to the true count. */
FSIM_API int32_t fsimOverrideChannelCount(int32_t enable, int32_t count);

/* --- Faults ----------------------------------------------------------- */

enum {
  FSIM_FAIL_ONCE = 0,   /* the next call fails */
  FSIM_FAIL_ALWAYS = 1, /* every call fails until cleared */
  FSIM_FAIL_NTH = 2     /* the nth call from now (n >= 1) fails, once */
};
/* Makes the driver function named `function` (one of the 28) return status
 * without doing anything else. The call is still recorded. Setting a fault
 * on a function replaces its earlier fault. */
FSIM_API int32_t fsimFailCall(const char* function, int32_t status, int32_t mode, uint32_t n);
FSIM_API int32_t fsimClearFault(const char* function);
FSIM_API int32_t fsimClearFaults(void);

/* --- Error texts ------------------------------------------------------ */

/* Replaces the text of a status (any status, also one the driver does not
 * know); text null restores the default (or removes the status). */
FSIM_API int32_t fsimSetErrorText(int32_t status, const char* text);
/* Raw bytes copied as they are, no NUL added: invalid UTF-8, or 1024 bytes
 * without a NUL. fdrGetErrorText refuses (FDR_ERR_PARAM) when the bytes do
 * not fit its buffer. */
FSIM_API int32_t fsimSetErrorTextBytes(int32_t status, const void* bytes, uint32_t size);

/* --- Frames ----------------------------------------------------------- */

/* Puts a received frame into the receive queue of every on-bus handle of
 * the slot's channel (as if that channel alone received it). length may be
 * above 64 (up to 0xFFFFFFFF): the reader is told that length and gets at
 * most 64 bytes, from data (which must hold min(length, 64) bytes, or be
 * null for zeros). Returns how many handles got it. */
FSIM_API int32_t fsimInject(int32_t slot, uint32_t id, uint32_t flags, const void* data,
                            uint32_t length);
/* The same for one open handle, on the bus or not. */
FSIM_API int32_t fsimInjectHandle(int32_t handle, uint32_t id, uint32_t flags, const void* data,
                                  uint32_t length);
/* Sends a frame on the bus as another node would (no peer answer). Returns
 * how many handles got it. */
FSIM_API int32_t fsimBusSend(int32_t bus, uint32_t id, uint32_t flags, const void* data,
                             uint32_t length);

/* Makes the handle's reads yield count more frames, each made when the
 * reader takes it, so the reader sets the pace: identifier id, flags,
 * length (<= 64) bytes holding the frame's running number (from 0) as
 * little-endian bytes, then zeros. Queued frames come first. */
FSIM_API int32_t fsimFlood(int32_t handle, uint32_t count, uint32_t id, uint32_t flags,
                           uint32_t length);
/* Frames of the flood not yet taken (0: done), or FSIM_ERR_ARG. */
FSIM_API int64_t fsimFloodRemaining(int32_t handle);
/* Waits until the flood is taken: 0, or FSIM_ERR_TIMEOUT. */
FSIM_API int32_t fsimFloodWait(int32_t handle, uint32_t wait_ms);

/* --- Handles ---------------------------------------------------------- */

FSIM_API int32_t fsimOpenHandleCount(void);
/* Writes up to max open handles in ascending order; returns their count. */
FSIM_API int32_t fsimOpenHandles(int32_t* handles, uint32_t max);

typedef struct fsimHandleInfo {
  int32_t slot;
  int32_t channel;       /* -1 when unplugged */
  int32_t open_flags;
  int32_t on_bus;        /* 0 or 1 */
  int32_t local_echo;    /* 0 or 1 */
  int32_t init_access;   /* 0 or 1 */
  uint32_t timer_scale;  /* microseconds per tick */
  uint32_t rx_pending;   /* frames in the receive queue */
  uint32_t tx_pending;   /* frames waiting in the transmit queue */
  int32_t rate;          /* the channel's arbitration rate identifier, 0: unset */
  int32_t data_rate;     /* the channel's data-phase rate identifier, 0: unset */
} fsimHandleInfo;
FSIM_API int32_t fsimGetHandleInfo(int32_t handle, fsimHandleInfo* info);
/* Waits until some thread is blocked in fdrReadWait on the handle. */
FSIM_API int32_t fsimWaitReader(int32_t handle, uint32_t wait_ms);

/* --- Call record -------------------------------------------------------
 * Every call of the 28 functions is recorded, before it runs, as one line
 * "name(arg, arg, ...)" without result, in call order across threads:
 *
 *   fdrInitializeLibrary()                 fdrUnloadLibrary()
 *   fdrGetErrorText(status, size)          fdrGetVersionEx(item)
 *   fdrGetNumberOfChannels()               fdrEnumHardwareEx()
 *   fdrGetChannelData(channel, item, size) fdrOpenChannel(channel, 0xflags)
 *   fdrClose(handle)                       fdrIoCtl(handle, function, value, size)
 *   fdrSetBusOutputControl(handle, mode)   fdrGetBusOutputControl(handle)
 *   fdrSetBusParams(handle, rate, tseg1, tseg2, sjw, samples, sync_mode)
 *   fdrSetBusParamsFd(handle, rate, tseg1, tseg2, sjw)
 *   fdrSetBusParamsTq(handle, T)           fdrSetBusParamsFdTq(handle, T, T)
 *   fdrGetBusParamsTq(handle)              fdrGetBusParamsFdTq(handle)
 *   fdrBusOn(handle)                       fdrBusOff(handle)
 *   fdrReadStatus(handle)                  fdrReadErrorCounters(handle)
 *   fdrWrite(handle, 0xid, [bytes], length, 0xflags)
 *   fdrWriteSync(handle, wait_ms)
 *   fdrWriteWait(handle, 0xid, [bytes], length, 0xflags, wait_ms)
 *   fdrRead(handle)                        fdrReadWait(handle, wait_ms)
 *   qzReadTimer(handle)
 *
 * Numbers are decimal (negative with '-'), except the open flags, message
 * flags and CAN identifiers, which are "0x" and lower-case hexadecimal
 * without padding ("0x0", "0x4a0", "0x7df"; an identifier is shown as its
 * 32-bit pattern, so -1 is "0xffffffff"). Output pointers are not shown.
 * fdrIoCtl's value is the 32-bit value in the buffer, in decimal, when the
 * buffer is not null and size is 4, else "null" (null buffer) or "?".
 * [bytes] are the data bytes as two lower-case hex digits each, separated by
 * blanks: "[]" for length 0 (whatever the pointer), "[?]" for a length above
 * 64 (they are not read), "null" for a null pointer with another length. T is "{bitrate, tq, prop, phase1, phase2,
 * sjw, prescaler}" or "null". Separators are ", ". Examples:
 *   fdrOpenChannel(0, 0x4a0)
 *   fdrIoCtl(0, 6, 1, 4)
 *   fdrSetBusParams(0, -2, 0, 0, 0, 0, 0)
 *   fdrWrite(0, 0x7df, [02 10 03], 3, 0x0)
 *   fdrReadWait(1, 50)
 *
 * The record keeps the latest 100000 lines. fsimRecordRead copies the lines,
 * each ended by '\n', NUL-terminated, into text (truncated to size) and
 * returns the full length without the NUL.
 * ---------------------------------------------------------------------- */
FSIM_API int32_t fsimRecordClear(void);
FSIM_API int64_t fsimRecordRead(char* text, uint32_t size);
FSIM_API int32_t fsimRecordCount(void);
/* Leaves out calls of the functions named in the comma-separated list
 * (e.g. "fdrReadWait,qzReadTimer"); "" or null records all again. Calls left
 * out are still counted. */
FSIM_API int32_t fsimRecordIgnore(const char* names);
/* Calls of the named function since the last fsimReset/fsimRecordClear. */
FSIM_API int64_t fsimCallCount(const char* function);

#ifdef __cplusplus
} /* extern "C" */

#include <string>
#include <vector>

namespace fsim {

/* The call record as lines (without '\n'). */
inline std::vector<std::string> record() {
  std::string text;
  for (;;) {
    int64_t need = fsimRecordRead(nullptr, 0);
    text.assign(static_cast<size_t>(need) + 1, '\0');
    int64_t got = fsimRecordRead(text.data(), static_cast<uint32_t>(text.size()));
    if (got <= need) {  // no line was added between the two reads
      text.resize(static_cast<size_t>(got));
      break;
    }
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace fsim
#endif

#endif /* FENDREL_SIM_H */
