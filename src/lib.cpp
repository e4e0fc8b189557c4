// The exported D-PDU API functions and the process-wide API state.
