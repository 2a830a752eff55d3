#pragma once
// The file layer's object store (foundation/CloudStore.h) over StoreObject.
//
// Registered once by ObjectStoreInit, before the options are read, so every "/@..."
// path of a job reaches the store of the session. The root prefix and bucket are
// read from the session snapshot at every call, since a login may change them.

struct ObjectStoreContext;

// Registers the process-wide object store with the file layer, its objects made over
// that session and settings (which outlive the registration). Before any request runs.
void RegisterObjectCloudStore(const ObjectStoreContext &context);
