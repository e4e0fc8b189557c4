# Exactly what the library exports: the 29 D-PDU functions and the entry
# table, nothing more and nothing less.
set(VELMORA_EXPORTS
  PDUConstruct PDUDestruct
  PDUModuleConnect PDUModuleDisconnect PDUGetModuleIds PDUGetResourceIds PDUGetVersion PDUGetTimestamp
  PDUGetObjectId
  PDUCreateComLogicalLink PDUDestroyComLogicalLink PDUConnect PDUDisconnect
  PDUGetComParam PDUSetComParam PDUStartComPrimitive PDUIoCtl
  PDURegisterEventCallback PDUGetEventItem PDUDestroyItem
  PDUCancelComPrimitive PDULockResource PDUUnlockResource PDUGetConflictingResources PDUGetLastError
  PDUGetResourceStatus PDUGetStatus PDUGetUniqueRespIdTable PDUSetUniqueRespIdTable
  get_dpdu_api
)

# Libraries a deliverable may load besides itself (lower case; a trailing *
# matches any rest). The C++ runtime is linked in.
set(VELMORA_ALLOWED_ELF_DEPENDENCIES
  libc.so.6 libm.so.6 libpthread.so.0 libdl.so.2 ld-linux.so.2 ld-linux-x86-64.so.2)
set(VELMORA_ALLOWED_PE_DEPENDENCIES
  kernel32.dll msvcrt.dll ucrtbase.dll api-ms-win-* advapi32.dll ntdll.dll user32.dll shell32.dll
  ws2_32.dll bcrypt.dll)
