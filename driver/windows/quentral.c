/* The transport driver behind \\.\QUENTRAL on 32-bit Windows: attaches COM
   ports as targets, frames commands as H4 and cuts the controller's byte
   stream into events. A WDM driver without hardware of its own: it reaches
   the port through the system's serial driver. */
#include <ntifs.h> /* the kernel API, ZwDeviceIoControlFile included */
#include <ntddser.h>

#include "transport/driver_contract.h"
#include "transport/hci.h"

/* The driver keeps a target's identifier in a ULONG, 32 bits on 32- and
   64-bit Windows alike, as the records carry it. */
KRT_STATIC_ASSERT(sizeof(ULONG) == TARGET_ID_SIZE, "a target identifier is a ULONG");

#define QUENTRAL_POOL_TAG 0x746E7551u /* "Qunt" */

enum {
  MAX_TARGETS = 4,
  /* Bytes taken from the port per read; the queue holds every event that
     one read can complete (the first may end in it, each later one needs at
     least its type byte and header), so no event is ever dropped. */
  READ_CHUNK = 96,
  EVENT_QUEUE_DEPTH = 1 + (READ_CHUNK - 1) / (1 + HCI_EVENT_HEADER_SIZE),
  H4_MAX_DATA_HEADER = 4,
  POLL_STEP_MS = 1,
  DRAIN_LIMIT_MS = 500,
  WRITE_SLACK_MS = 500,
  BITS_PER_CHARACTER_MAX = 12, /* start, 8 data, parity, 2 stop */
  MIN_BYTE_SIZE = 5,
  MAX_BYTE_SIZE = 8,
  COM_PREFIX_LENGTH = 3,
  PORT_PATH_ROOM = 16 /* "\??\" and the longest port name */
};

#define MILLISECOND_TICKS 10000LL /* 100 ns units */
#define ISO_LENGTH_MASK 0x3FFFu

/* One row per packet type a controller may send: its header after the type
   byte, where the payload length stands in it, and whether it is kept. */
typedef struct H4Kind {
  UCHAR indicator;
  ULONG header_size;
  ULONG (*payload_length)(const UCHAR* header);
  BOOLEAN keep;
} H4Kind;

static ULONG Le16(const UCHAR* bytes) { return (ULONG)bytes[0] | ((ULONG)bytes[1] << 8); }
static ULONG EventLength(const UCHAR* header) { return header[1]; }
static ULONG AclLength(const UCHAR* header) { return Le16(header + 2); }
static ULONG ScoLength(const UCHAR* header) { return header[2]; }
static ULONG IsoLength(const UCHAR* header) { return Le16(header + 2) & ISO_LENGTH_MASK; }

static const H4Kind kH4Kinds[] = {
    {H4_EVENT, HCI_EVENT_HEADER_SIZE, EventLength, TRUE},
    {H4_ACL, 4, AclLength, FALSE},
    {H4_SCO, 3, ScoLength, FALSE},
    {H4_ISO, 4, IsoLength, FALSE},
};

typedef struct QueuedEvent {
  ULONG length;
  UCHAR bytes[HCI_MAX_EVENT_PACKET];
} QueuedEvent;

typedef struct Target {
  ULONG id;
  HANDLE port;
  PFILE_OBJECT owner; /* the handle that attached it; its cleanup detaches it */
  /* The packet being cut from the stream; kind NULL: waiting for a type byte. */
  const H4Kind* kind;
  UCHAR packet[HCI_MAX_EVENT_PACKET];
  ULONG packet_filled;
  ULONG body_left;
  BOOLEAN in_body;
  QueuedEvent queue[EVENT_QUEUE_DEPTH];
  ULONG queue_head;
  ULONG queue_count;
} Target;

static PDEVICE_OBJECT quentral_device;
static KMUTEX targets_lock;
static Target* targets[MAX_TARGETS];
static ULONG last_target_id;

static const WCHAR kDeviceName[] = L"\\Device\\QUENTRAL";
static const WCHAR kLinkName[] = L"\\DosDevices\\QUENTRAL";

/* ---- time ---- */

/* The system time in 100 ns units. The waits below also count their pauses,
   so a clock set back cannot stretch them beyond their bound. */
static LONGLONG Now(void) {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return now.QuadPart;
}

static void PauseMs(ULONG ms) {
  LARGE_INTEGER interval;
  interval.QuadPart = -(LONGLONG)ms * MILLISECOND_TICKS;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

/* ---- H4 reassembly ---- */

static const H4Kind* FindKind(UCHAR indicator) {
  ULONG i;
  for (i = 0; i < sizeof kH4Kinds / sizeof kH4Kinds[0]; ++i) {
    if (kH4Kinds[i].indicator == indicator) return &kH4Kinds[i];
  }
  return NULL;
}

static void FinishPacket(Target* t) {
  if (t->kind->keep) {
    QueuedEvent* slot = &t->queue[(t->queue_head + t->queue_count) % EVENT_QUEUE_DEPTH];
    slot->length = t->packet_filled;
    RtlCopyMemory(slot->bytes, t->packet, t->packet_filled);
    ++t->queue_count;
  }
  t->kind = NULL;
}

static void StartBody(Target* t) {
  t->in_body = TRUE;
  t->body_left = t->kind->payload_length(t->packet);
  if (t->body_left == 0) FinishPacket(t);
}

static void FeedByte(Target* t, UCHAR byte) {
  if (t->kind == NULL) {
    t->kind = FindKind(byte); /* any other byte is noise, dropped on its own */
    t->packet_filled = 0;
    t->in_body = FALSE;
    return;
  }
  if (!t->in_body) {
    t->packet[t->packet_filled++] = byte;
    if (t->packet_filled == t->kind->header_size) StartBody(t);
    return;
  }
  if (t->kind->keep) t->packet[t->packet_filled++] = byte;
  if (--t->body_left == 0) FinishPacket(t);
}

/* Places the oldest event, cut to the room offered; the rest of it is dropped. */
static BOOLEAN TakeEvent(Target* t, UCHAR* out, ULONG room, ULONG* placed) {
  const QueuedEvent* event;
  if (t->queue_count == 0) return FALSE;
  event = &t->queue[t->queue_head];
  *placed = event->length < room ? event->length : room;
  RtlCopyMemory(out, event->bytes, *placed);
  t->queue_head = (t->queue_head + 1) % EVENT_QUEUE_DEPTH;
  --t->queue_count;
  return TRUE;
}

/* ---- the serial port ---- */

static NTSTATUS SerialControl(HANDLE port, ULONG code, void* in, ULONG in_size, void* out, ULONG out_size) {
  IO_STATUS_BLOCK io;
  return ZwDeviceIoControlFile(port, NULL, NULL, NULL, &io, code, in, in_size, out, out_size);
}

static NTSTATUS SetRate(HANDLE port, const TargetDescriptor* d) {
  SERIAL_BAUD_RATE rate;
  rate.BaudRate = d->baud_rate;
  return SerialControl(port, IOCTL_SERIAL_SET_BAUD_RATE, &rate, sizeof rate, NULL, 0);
}

static NTSTATUS SetFraming(HANDLE port, const TargetDescriptor* d) {
  SERIAL_LINE_CONTROL line;
  line.StopBits = d->stop_bits;
  line.Parity = d->parity;
  line.WordLength = d->byte_size;
  return SerialControl(port, IOCTL_SERIAL_SET_LINE_CONTROL, &line, sizeof line, NULL, 0);
}

static NTSTATUS SetHandshake(HANDLE port, const TargetDescriptor* d) {
  SERIAL_HANDFLOW flow;
  RtlZeroMemory(&flow, sizeof flow);
  flow.ControlHandShake = SERIAL_DTR_CONTROL | (d->flow_control ? SERIAL_CTS_HANDSHAKE : 0);
  flow.FlowReplace = d->flow_control ? SERIAL_RTS_HANDSHAKE : SERIAL_RTS_CONTROL;
  return SerialControl(port, IOCTL_SERIAL_SET_HANDFLOW, &flow, sizeof flow, NULL, 0);
}

/* Reads return at once with what has arrived (the wait is ours, against the
   request's deadline); a write may take twice its wire time and a slack. */
static NTSTATUS SetTimeouts(HANDLE port, const TargetDescriptor* d) {
  SERIAL_TIMEOUTS timeouts;
  RtlZeroMemory(&timeouts, sizeof timeouts);
  timeouts.ReadIntervalTimeout = MAXULONG;
  timeouts.WriteTotalTimeoutMultiplier = 1 + 2 * BITS_PER_CHARACTER_MAX * 1000 / d->baud_rate;
  timeouts.WriteTotalTimeoutConstant = WRITE_SLACK_MS;
  return SerialControl(port, IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts, NULL, 0);
}

/* Bytes left from another rate or an earlier run are no answer to anything. */
static NTSTATUS DropStaleInput(HANDLE port, const TargetDescriptor* d) {
  ULONG mask = SERIAL_PURGE_RXCLEAR;
  (void)d;
  return SerialControl(port, IOCTL_SERIAL_PURGE, &mask, sizeof mask, NULL, 0);
}

static NTSTATUS (*const kPortSetup[])(HANDLE, const TargetDescriptor*) = {
    SetRate, SetFraming, SetHandshake, SetTimeouts, DropStaleInput,
};

/* "COM<n>", zero-terminated inside its field, n decimal. */
static BOOLEAN IsPortName(const char* name) {
  static const char kCom[] = "COM";
  ULONG i;
  for (i = 0; i < COM_PREFIX_LENGTH; ++i) {
    if (name[i] != kCom[i]) return FALSE;
  }
  if (name[i] == '\0') return FALSE;
  for (; i < PORT_NAME_FIELD_SIZE && name[i] != '\0'; ++i) {
    if (name[i] < '0' || name[i] > '9') return FALSE;
  }
  return i < PORT_NAME_FIELD_SIZE;
}

static BOOLEAN IsLineSetting(const TargetDescriptor* d) {
  return IsPortName(d->port_name) && d->baud_rate != 0 && d->byte_size >= MIN_BYTE_SIZE &&
         d->byte_size <= MAX_BYTE_SIZE && d->parity <= SPACE_PARITY && d->stop_bits <= STOP_BITS_2;
}

static NTSTATUS OpenPort(const char* port_name, HANDLE* port) {
  static const WCHAR kRoot[] = L"\\??\\";
  WCHAR path[PORT_PATH_ROOM];
  UNICODE_STRING name;
  OBJECT_ATTRIBUTES attributes;
  IO_STATUS_BLOCK io;
  ULONG n = 0;
  ULONG i;
  for (i = 0; kRoot[i] != 0; ++i) path[n++] = kRoot[i];
  for (i = 0; port_name[i] != '\0'; ++i) path[n++] = (WCHAR)port_name[i];
  path[n] = 0;
  RtlInitUnicodeString(&name, path);
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
  return ZwCreateFile(port, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &attributes, &io, NULL,
                      FILE_ATTRIBUTE_NORMAL, 0, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE,
                      NULL, 0);
}

/* A read with nothing to take ends with STATUS_TIMEOUT (a success code) and
   leaves the status block as it was: only a plain success counts bytes. */
static NTSTATUS ReadAvailable(Target* t, ULONG* got) {
  UCHAR chunk[READ_CHUNK];
  IO_STATUS_BLOCK io;
  ULONG i;
  NTSTATUS status;
  io.Information = 0;
  status = ZwReadFile(t->port, NULL, NULL, NULL, &io, chunk, sizeof chunk, NULL, NULL);
  *got = 0;
  if (!NT_SUCCESS(status)) return status;
  if (status != STATUS_SUCCESS || io.Information > sizeof chunk) return STATUS_SUCCESS;
  *got = (ULONG)io.Information;
  for (i = 0; i < *got; ++i) FeedByte(t, chunk[i]);
  return STATUS_SUCCESS;
}

/* One whole event, or none when the timeout passes; timeout 0 takes only
   what has already arrived. */
static NTSTATUS ReadEvent(Target* t, UCHAR* out, ULONG room, ULONG timeout_ms, ULONG* placed) {
  const LONGLONG deadline = Now() + (LONGLONG)timeout_ms * MILLISECOND_TICKS;
  ULONG pauses = 0;
  *placed = 0;
  for (;;) {
    ULONG got = 0;
    NTSTATUS status = t->queue_count == 0 ? ReadAvailable(t, &got) : STATUS_SUCCESS;
    if (TakeEvent(t, out, room, placed)) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    if (Now() >= deadline || pauses * POLL_STEP_MS >= timeout_ms) return STATUS_SUCCESS;
    if (got == 0) {
      PauseMs(POLL_STEP_MS);
      ++pauses;
    }
  }
}

static NTSTATUS SendCommand(Target* t, const UCHAR* packet, ULONG length) {
  UCHAR frame[1 + HCI_MAX_COMMAND_PACKET];
  IO_STATUS_BLOCK io;
  NTSTATUS status;
  frame[0] = H4_COMMAND;
  RtlCopyMemory(frame + 1, packet, length);
  io.Information = 0;
  status = ZwWriteFile(t->port, NULL, NULL, NULL, &io, frame, 1 + length, NULL, NULL);
  if (!NT_SUCCESS(status)) return status;
  /* A write cut short by its timeout did not take the packet. */
  return status == STATUS_SUCCESS && io.Information == 1 + length ? STATUS_SUCCESS : STATUS_IO_TIMEOUT;
}

/* Lets the bytes already written leave before the port closes, for a bounded time. */
static void DrainOutput(HANDLE port) {
  const LONGLONG deadline = Now() + DRAIN_LIMIT_MS * MILLISECOND_TICKS;
  ULONG pauses;
  for (pauses = 0; pauses * POLL_STEP_MS < DRAIN_LIMIT_MS && Now() < deadline; ++pauses) {
    SERIAL_STATUS status;
    if (!NT_SUCCESS(SerialControl(port, IOCTL_SERIAL_GET_COMMSTATUS, NULL, 0, &status, sizeof status))) return;
    if (status.AmountInOutQueue == 0) return;
    PauseMs(POLL_STEP_MS);
  }
}

/* ---- targets ---- */

static LONG FindSlot(ULONG id) {
  LONG i;
  for (i = 0; i < MAX_TARGETS; ++i) {
    if (targets[i] != NULL && targets[i]->id == id) return i;
  }
  return -1;
}

static Target* FindTarget(ULONG id) {
  const LONG slot = FindSlot(id);
  return slot < 0 ? NULL : targets[slot];
}

static void CloseTarget(ULONG slot) {
  DrainOutput(targets[slot]->port);
  ZwClose(targets[slot]->port);
  ExFreePoolWithTag(targets[slot], QUENTRAL_POOL_TAG);
  targets[slot] = NULL;
}

static LONG FreeSlot(void) {
  LONG i;
  for (i = 0; i < MAX_TARGETS; ++i) {
    if (targets[i] == NULL) return i;
  }
  return -1;
}

static NTSTATUS OpenTarget(const TargetDescriptor* d, PFILE_OBJECT owner, Target** opened) {
  HANDLE port;
  Target* t;
  ULONG i;
  NTSTATUS status = OpenPort(d->port_name, &port);
  if (!NT_SUCCESS(status)) return status;
  for (i = 0; i < sizeof kPortSetup / sizeof kPortSetup[0]; ++i) {
    status = kPortSetup[i](port, d);
    if (!NT_SUCCESS(status)) {
      ZwClose(port);
      return status;
    }
  }
  t = (Target*)ExAllocatePoolWithTag(NonPagedPool, sizeof *t, QUENTRAL_POOL_TAG);
  if (t == NULL) {
    ZwClose(port);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(t, sizeof *t);
  t->port = port;
  t->owner = owner;
  *opened = t;
  return STATUS_SUCCESS;
}

/* ---- the six requests ---- */

typedef struct Request {
  const UCHAR* in; /* in and out are the one system buffer: read in first */
  ULONG in_size;
  UCHAR* out;
  ULONG out_size;
  ULONG returned;
  PFILE_OBJECT file;
} Request;

static NTSTATUS Attach(Request* r) {
  TargetDescriptor d;
  Target* t = NULL;
  LONG slot;
  NTSTATUS status;
  if (r->in_size != sizeof d || r->out_size != TARGET_ID_SIZE) return STATUS_INVALID_PARAMETER;
  RtlCopyMemory(&d, r->in, sizeof d);
  if (!IsLineSetting(&d)) return STATUS_INVALID_PARAMETER;
  slot = FreeSlot();
  if (slot < 0) return STATUS_TOO_MANY_OPENED_FILES;
  status = OpenTarget(&d, r->file, &t);
  if (!NT_SUCCESS(status)) return status;
  if (++last_target_id == 0) ++last_target_id; /* 0 names no target */
  t->id = last_target_id;
  targets[slot] = t;
  RtlCopyMemory(r->out, &t->id, TARGET_ID_SIZE);
  r->returned = TARGET_ID_SIZE;
  return STATUS_SUCCESS;
}

static NTSTATUS Detach(Request* r) {
  LONG slot;
  if (r->in_size != TARGET_ID_SIZE || r->out_size != 0) return STATUS_INVALID_PARAMETER;
  slot = FindSlot(HciLittleEndian32(r->in));
  if (slot < 0) return STATUS_INVALID_HANDLE;
  CloseTarget((ULONG)slot);
  return STATUS_SUCCESS;
}

/* One whole HCI command: its header, and exactly the parameters it announces. */
static BOOLEAN IsWholeCommand(const UCHAR* packet, ULONG length) {
  return length >= HCI_COMMAND_HEADER_SIZE && length == HCI_COMMAND_HEADER_SIZE + (ULONG)packet[HCI_COMMAND_HEADER_SIZE - 1];
}

static NTSTATUS Send(Request* r) {
  ULONG length;
  Target* t;
  if (r->in_size < COMMAND_REQUEST_HEADER_SIZE || r->out_size != 0) return STATUS_INVALID_PARAMETER;
  length = HciLittleEndian32(r->in + FIELD_OFFSET(CommandRequest, packet_length));
  if (length > MAX_COMMAND_PACKET || r->in_size != COMMAND_REQUEST_HEADER_SIZE + length) return STATUS_INVALID_PARAMETER;
  if (!IsWholeCommand(r->in + COMMAND_REQUEST_HEADER_SIZE, length)) return STATUS_INVALID_PARAMETER;
  t = FindTarget(HciLittleEndian32(r->in + FIELD_OFFSET(CommandRequest, target_id)));
  if (t == NULL) return STATUS_INVALID_HANDLE;
  return SendCommand(t, r->in + COMMAND_REQUEST_HEADER_SIZE, length);
}

static NTSTATUS GetEvent(Request* r) {
  EventRequest request;
  Target* t;
  if (r->in_size != sizeof request || r->out_size == 0 || r->out_size > EVENT_ROOM) return STATUS_INVALID_PARAMETER;
  RtlCopyMemory(&request, r->in, sizeof request);
  t = FindTarget(request.target_id);
  if (t == NULL) return STATUS_INVALID_HANDLE;
  return ReadEvent(t, r->out, r->out_size, request.timeout_ms, &r->returned);
}

/* The run's brackets change nothing here. */
static NTSTATUS Bracket(Request* r) {
  return r->in_size == 0 && r->out_size == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

static const struct {
  ULONG code;
  NTSTATUS (*serve)(Request*);
} kHandlers[] = {
    {IOCTL_ADD_TARGET, Attach},       {IOCTL_REMOVE_TARGET, Detach}, {IOCTL_SEND_HCI_COMMAND, Send},
    {IOCTL_GET_HCI_EVENT, GetEvent}, {IOCTL_BRINGUP_BEGIN, Bracket}, {IOCTL_BRINGUP_END, Bracket},
};

static NTSTATUS Serve(ULONG code, Request* r) {
  ULONG i;
  for (i = 0; i < sizeof kHandlers / sizeof kHandlers[0]; ++i) {
    if (kHandlers[i].code == code) return kHandlers[i].serve(r);
  }
  return STATUS_INVALID_DEVICE_REQUEST;
}

/* ---- dispatch ---- */

static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

static void LockTargets(void) { KeWaitForSingleObject(&targets_lock, Executive, KernelMode, FALSE, NULL); }
static void UnlockTargets(void) { KeReleaseMutex(&targets_lock, FALSE); }

static NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  Request r;
  NTSTATUS status;
  (void)device;
  r.in = (const UCHAR*)irp->AssociatedIrp.SystemBuffer;
  r.in_size = stack->Parameters.DeviceIoControl.InputBufferLength;
  r.out = (UCHAR*)irp->AssociatedIrp.SystemBuffer;
  r.out_size = stack->Parameters.DeviceIoControl.OutputBufferLength;
  r.returned = 0;
  r.file = stack->FileObject;
  LockTargets();
  status = Serve(stack->Parameters.DeviceIoControl.IoControlCode, &r);
  UnlockTargets();
  return Complete(irp, status, NT_SUCCESS(status) ? r.returned : 0);
}

/* A handle that goes away (its program ended or crashed) takes its targets with it. */
static NTSTATUS NTAPI DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  ULONG i;
  (void)device;
  LockTargets();
  for (i = 0; i < MAX_TARGETS; ++i) {
    if (targets[i] != NULL && targets[i]->owner == file) CloseTarget(i);
  }
  UnlockTargets();
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchOpenClose(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  return Complete(irp, STATUS_SUCCESS, 0);
}

static void NTAPI Unload(PDRIVER_OBJECT driver) {
  UNICODE_STRING link;
  ULONG i;
  (void)driver;
  for (i = 0; i < MAX_TARGETS; ++i) {
    if (targets[i] != NULL) CloseTarget(i);
  }
  RtlInitUnicodeString(&link, kLinkName);
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(quentral_device);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  UNICODE_STRING device_name;
  UNICODE_STRING link;
  NTSTATUS status;
  (void)registry_path;
  RtlInitUnicodeString(&device_name, kDeviceName);
  status = IoCreateDevice(driver, 0, &device_name, FILE_DEVICE_UNKNOWN, 0, FALSE, &quentral_device);
  if (!NT_SUCCESS(status)) return status;
  quentral_device->Flags |= DO_BUFFERED_IO;
  RtlInitUnicodeString(&link, kLinkName);
  status = IoCreateSymbolicLink(&link, &device_name);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(quentral_device);
    return status;
  }
  KeInitializeMutex(&targets_lock, 0);
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  driver->DriverUnload = Unload;
  quentral_device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}
