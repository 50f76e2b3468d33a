/*
 * NFC tickets from the management server's NFC service: for one disk of a virtual machine
 * (read-only for the whole machine, or read-write for one disk device) and for a datastore.
 *
 * Server calls: GetNfcService retrieves the internal content of the service instance (one
 * call; not the ordinary service content). Each RequestNfcTicket makes that call and the
 * ticket request (RandomAccessOpenReadonly, RandomAccessOpen or FileManagement), whose faults
 * pass to the caller.
 */
#pragma once

#include <cstdint>

#include "ferun/moRef.h"
#include "kltSdkClient/rpcConnection.h"
#include "pendrix/object.h"
#include "zyl/zylTypes.h"

namespace YoxRuveDodCommon {

/*
 * The NFC service's stub on the connection's stub adapter. A server whose internal content
 * names no NFC service: KltSdkClient::KltSdkException "Cannot get NFC service.".
 */
Pendrix::Ref<Zyl::NfcService> GetNfcService(KltSdkClient::RpcConnection &connection);

/* A ticket for a disk of the virtual machine; the device key is not sent when read-only. */
void RequestNfcTicket(KltSdkClient::RpcConnection &connection,
                      const Pendrix::Ref<Ferun::MoRef> &vm, int32_t diskDeviceKey,
                      bool readOnly, Pendrix::Ref<Zyl::NfcService::Ticket> &ticket);

/* A ticket for the datastore (no host, path or port asked for). */
void RequestNfcTicket(KltSdkClient::RpcConnection &connection,
                      const Pendrix::Ref<Ferun::MoRef> &datastore,
                      Pendrix::Ref<Zyl::NfcService::Ticket> &ticket);

} // namespace YoxRuveDodCommon
