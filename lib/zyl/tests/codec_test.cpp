/*
 * Reading and writing the Zyl API's values: round trips of data objects, and hand-written
 * reply fixtures for optional members, arrays, polymorphic values, references and bad input.
 */
#include <gtest/gtest.h>

#include "ferun/call.h"
#include "ferun/codec.h"
#include "lib/zyl/tests/support/fakeServer.h"
#include "zyl/zylTypes.h"

namespace {

using Pendrix::MakeRef;
using Pendrix::Ref;
using namespace Zyl;
using FlatBacking = Vm::Device::VirtualDisk::FlatVer2BackingInfo;

/* Reads the returnval of a hand-written reply to op as a T. */
template <class T>
T Decode(const std::string &op, const std::string &returnval, bool required = true)
{
   // The same op names the wrapper element here and in ExpectResponse below, so the two cannot
   // disagree. The type table of the namespace is handed to the parser, and every xsi:type in a
   // fixture is looked up there.
   Ferun::SoapReply reply = Ferun::SoapReply::Parse(
      ZylTest::Envelope("<" + op + "Response xmlns=\"urn:zyl\">" + returnval + "</" + op +
                        "Response>"),
      Ferun::GetTypes(kestuNamespaceId));
   // With required left true, a missing returnval raises SoapException for a single value, while
   // an array type gives a null Ref. Passing false makes a missing single value come back as null
   // too.
   return Ferun::Call::ReadResult<T>(reply, reply.ExpectResponse(op), op.c_str(), required);
}

/* Writes a value as the returnval of a reply and reads it back. */
template <class T>
T RoundTrip(const T &value)
{
   // "Echo" is only a label, as Decode both builds and expects the wrapper from it. The member has
   // to be written as "returnval", the name a result is read by.
   Ferun::XmlWriter w;
   Ferun::ValueCodec<T>::EncodeMember(w, "returnval", value);
   return Decode<T>("Echo", w.Str());
}

// Builds a disk whose delta backing has a base backing as parent, the base holding a datastore
// reference. Some optional members, such as eagerlyScrub and capacityInBytes, are left unset so
// that the round trip can show that unset stays unset.
Ref<Vm::Device::VirtualDisk> MakeDisk()
{
   auto ds = Ferun::MakeMoRef(Ferun::GetMoType<Datastore>(), "datastore-12");
   auto base = MakeRef<FlatBacking>();
   base->SetFileName("[ds1] vm/vm.tvdk");
   base->SetDiskMode("persistent");
   base->SetDatastore(ds);
   auto delta = MakeRef<FlatBacking>();
   delta->SetFileName("[ds1] vm/vm-000001.tvdk");
   delta->SetDiskMode("persistent");
   delta->SetThinProvisioned(true);
   delta->SetChangeId("52 aa/7");
   delta->SetParent(base);
   auto key = MakeRef<Encryption::CryptoKeyId>();
   // The characters < & > and both quotes have a meaning in XML, so this key id survives only if
   // writing escapes them and reading undoes it.
   key->SetKeyId("key-1 <&>\"'");
   delta->SetKeyId(key);
   auto disk = MakeRef<Vm::Device::VirtualDisk>();
   disk->SetKey(2000);
   disk->SetControllerKey(1000);
   disk->SetUnitNumber(1);
   // 1 << 40 is 1099511627776, beyond 32 bits. The cast comes before the shift because shifting a
   // plain int by 40 is undefined.
   disk->SetCapacityInKB(int64_t(1) << 40);
   disk->SetBacking(delta);
   return disk;
}

TEST(ZylCodec, DataObjectRoundTripKeepsTypesOptionalsAndChains)
{
   // T is deduced as a Ref to the base class, so the reader expects a VirtualDevice. Only the
   // xsi:type that the writer put in the text can turn the result back into a VirtualDisk, and the
   // same goes for the backings inside it.
   Ref<Vm::Device::VirtualDevice> back = RoundTrip(Ref<Vm::Device::VirtualDevice>(MakeDisk()));
   auto *disk = Ferun::DynamicCast<Vm::Device::VirtualDisk>(back.get());
   ASSERT_NE(disk, nullptr);
   EXPECT_EQ(disk->GetKey(), 2000);
   EXPECT_EQ(disk->GetControllerKey(), 1000);
   EXPECT_EQ(disk->GetCapacityInKB(), int64_t(1) << 40);
   // An unset number must come back as an empty optional and not as 0, which a caller would take
   // for a real capacity.
   EXPECT_FALSE(disk->GetCapacityInBytes().has_value());
   EXPECT_FALSE(disk->GetDeviceInfo());
   auto *delta = Ferun::DynamicCast<FlatBacking>(disk->GetBacking().get());
   ASSERT_NE(delta, nullptr);
   EXPECT_EQ(delta->GetThinProvisioned(), true);
   EXPECT_FALSE(delta->GetEagerlyScrub().has_value());
   EXPECT_EQ(delta->GetChangeId(), "52 aa/7");
   EXPECT_EQ(delta->GetKeyId()->GetKeyId(), "key-1 <&>\"'");
   // ASSERT rather than EXPECT, since the lines below dereference the parent and must not run on
   // null.
   ASSERT_TRUE(delta->GetParent());
   EXPECT_EQ(delta->GetParent()->GetFileName(), "[ds1] vm/vm.tvdk");
   // The base was given no parent, so the chain has to end here after exactly one step.
   EXPECT_FALSE(delta->GetParent()->GetParent());
   EXPECT_EQ(delta->GetParent()->GetDatastore()->GetTypeName(), "Datastore");
   EXPECT_EQ(delta->GetParent()->GetDatastore()->GetId(), "datastore-12");
   // Beyond the type name, the reference must be bound to the registered Datastore type, as stubs
   // are created from that type.
   EXPECT_TRUE(delta->GetParent()->GetDatastore()->GetType().IsA(Datastore::StaticType()));
}

TEST(ZylCodec, PrimitivesEnumsAndArraysRoundTrip)
{
   auto spec = MakeRef<Vm::Device::VirtualDeviceSpec>();
   spec->SetOperation(Vm::Device::VirtualDeviceSpec::Operation::edit);
   auto back = RoundTrip(spec);
   EXPECT_EQ(back->GetOperation(), Vm::Device::VirtualDeviceSpec::Operation::edit);

   auto ft = MakeRef<Vm::FaultToleranceConfigInfo>();
   // An empty string is still an element, and the blanks around b belong to the value. Three items
   // go in and three must come out, untrimmed, unlike the integers in ReadsChangedAreasFixture.
   ft->SetInstanceUuids(MakeRef<Ferun::DataArray<std::string>>(
      std::vector<std::string>{"a", "", " b "}));
   ft->SetRole(-7);
   auto ftBack = RoundTrip(ft);
   ASSERT_TRUE(ftBack->GetInstanceUuids());
   EXPECT_EQ(ftBack->GetInstanceUuids()->Items(), (std::vector<std::string>{"a", "", " b "}));
   EXPECT_EQ(ftBack->GetRole(), -7);
   EXPECT_FALSE(ftBack->GetConfigPaths()); /* an empty array is absent on the wire */

   auto info = MakeRef<Datastore::Info>();
   info->SetName("ds");
   // INT64_MIN is -9223372036854775808. Its magnitude is one more than the largest int64_t, so a
   // reader that parsed the digits first and negated afterwards would overflow.
   info->SetMaxFileSize(INT64_MIN);
   EXPECT_EQ(RoundTrip(info)->GetMaxFileSize(), INT64_MIN);
}

TEST(ZylCodec, ReadsChangedAreasFixture)
{
   // The two changedArea elements differ on purpose. The first names its type; the second has none
   // and is read as the declared element type, with a line break before it, blanks and a plus sign
   // around its numbers, and an unknown member that must be skipped.
   auto info = Decode<Ref<VirtualMachine::DiskChangeInfo>>(
      "QueryChangedDiskAreas",
      "<returnval xsi:type=\"VirtualMachine.DiskChangeInfo\">"
      "<startOffset>0</startOffset><length>10737418240</length>"
      "<changedArea xsi:type=\"VirtualMachine.DiskChangeInfo.DiskChangeExtent\">"
      "<start>65536</start><length>4096</length></changedArea>\n"
      "<changedArea><start> 1048576 </start><length>+8192</length><unknown>x</unknown>"
      "</changedArea></returnval>");
   // 10737418240 is 10 times 2^30 and does not fit in 32 bits, so a length cut to an int would
   // show here.
   EXPECT_EQ(info->GetLength(), 10737418240);
   ASSERT_EQ(info->GetChangedArea()->size(), 2u);
   EXPECT_EQ((*info->GetChangedArea())[0]->GetStart(), 65536);
   EXPECT_EQ((*info->GetChangedArea())[1]->GetStart(), 1048576);
   EXPECT_EQ((*info->GetChangedArea())[1]->GetLength(), 8192);

   // Without a changedArea element the array is a null Ref, not an array of size 0, so code that
   // walks the areas has to test the Ref first.
   auto none = Decode<Ref<VirtualMachine::DiskChangeInfo>>(
      "QueryChangedDiskAreas", "<returnval><startOffset>5</startOffset><length>0</length>"
                               "</returnval>");
   EXPECT_FALSE(none->GetChangedArea());
}

TEST(ZylCodec, ReadsPolymorphicDeviceList)
{
   // The member name device occurs at two levels with different types: objects in the hardware,
   // integer keys in the controller. The four outer devices must keep their order and count,
   // including the one whose type is not known.
   auto hw = Decode<Ref<Vm::VirtualHardware>>(
      "Get",
      "<returnval xsi:type=\"Vm.VirtualHardware\">"
      "<device xsi:type=\"Vm.Device.ParaVirtualSCSIController\"><key>1000</key>"
      "<busNumber>0</busNumber><device>2000</device><device>2001</device></device>"
      "<device xsi:type=\"Vm.Device.VirtualCdrom\"><key>3000</key></device>"
      "<device xsi:type=\"Vm.Device.SomeFutureDevice\"><key>4000</key></device>"
      "<device xsi:type=\"Vm.Device.VirtualDisk\"><key>2000</key>"
      "<backing xsi:type=\"Vm.Device.VirtualDisk.SeSparseBackingInfo\">"
      "<fileName>[ds] a.tvdk</fileName><diskMode>persistent</diskMode></backing>"
      "<controllerKey>1000</controllerKey><unitNumber>0</unitNumber></device></returnval>");
   const auto &devices = *hw->GetDevice();
   ASSERT_EQ(devices.size(), 4u);
   // The element says ParaVirtualSCSIController, and the cast asks for its base class, as code
   // that handles SCSI controllers of several kinds would.
   auto *scsi = Ferun::DynamicCast<Vm::Device::VirtualSCSIController>(devices[0].get());
   ASSERT_NE(scsi, nullptr);
   EXPECT_EQ(scsi->GetDevice()->Items(), (std::vector<int32_t>{2000, 2001}));
   EXPECT_EQ(Ferun::DynamicCast<Vm::Device::VirtualController>(devices[1].get()), nullptr);
   /* An unknown subtype is read as the declared type. */
   EXPECT_EQ(&devices[2]->GetDataType(), &Vm::Device::VirtualDevice::StaticType());
   auto *disk = Ferun::DynamicCast<Vm::Device::VirtualDisk>(devices[3].get());
   ASSERT_NE(disk, nullptr);
   // The sparse backing must be found as a file backing but not as a flat one. A reader that fell
   // back to a wrong sibling type would fail the second check.
   EXPECT_NE(Ferun::DynamicCast<Vm::Device::VirtualDevice::FileBackingInfo>(disk->GetBacking().get()),
             nullptr);
   EXPECT_EQ(Ferun::DynamicCast<FlatBacking>(disk->GetBacking().get()), nullptr);
}

TEST(ZylCodec, ReadsReferencesOfKnownAndUnknownTypes)
{
   // A reference carries its type in a plain type attribute, not in xsi:type. For FutureThing the
   // server's name is kept, while the type behaves as a root managed object and not as a
   // ManagedEntity.
   auto refs = Decode<Ref<Ferun::DataArray<Ferun::MoRef>>>(
      "FindAllByDnsName", "<returnval type=\"HostSystem\">host-12</returnval>"
                          "<returnval type=\"FutureThing\">ft-1</returnval>");
   ASSERT_EQ(refs->size(), 2u);
   EXPECT_EQ(&(*refs)[0]->GetType(), &HostSystem::StaticType());
   EXPECT_EQ((*refs)[1]->GetTypeName(), "FutureThing");
   EXPECT_TRUE((*refs)[1]->GetType().IsA(Ferun::ManagedObjectType::Root()));
   EXPECT_FALSE((*refs)[1]->GetType().IsA(ManagedEntity::StaticType()));
   // No returnval at all is a legal empty list, so the array comes back null although required is
   // true. The single reference below needs required set to false for the same answer.
   EXPECT_FALSE(Decode<Ref<Ferun::DataArray<Ferun::MoRef>>>("FindAllByDnsName", ""));
   EXPECT_FALSE(Decode<Ref<Ferun::MoRef>>("FindByIp", "", false));
}

TEST(ZylCodec, ResolvesLinkByKey)
{
   // selectedVnic holds only key texts. ResolveLink looks inside config for a VirtualNic with that
   // key: vnic-1 leads to the second candidate, whereas vnic-9 matches none and gives null.
   auto config = Decode<Ref<Host::VirtualNicManager::NetConfig>>(
      "QueryNetConfig",
      "<returnval><nicType>telvarBackupNFC</nicType>"
      "<candidateVnic><key>vnic-0</key><spec><ip><ipAddress>10.0.0.1</ipAddress></ip></spec>"
      "</candidateVnic><candidateVnic><key>vnic-1</key><spec><ip><ipAddress>10.0.0.2"
      "</ipAddress></ip></spec></candidateVnic><selectedVnic>vnic-1</selectedVnic>"
      "<selectedVnic>vnic-9</selectedVnic></returnval>");
   auto nic = Ferun::ResolveLink<Host::VirtualNic>(*config, (*config->GetSelectedVnic())[0]);
   ASSERT_TRUE(nic);
   EXPECT_EQ(nic->GetSpec()->GetIp()->GetIpAddress(), "10.0.0.2");
   EXPECT_FALSE(Ferun::ResolveLink<Host::VirtualNic>(*config, (*config->GetSelectedVnic())[1]));
}

// One malformed reply and a fragment its error message must contain. Matching a fragment leaves
// the rest of the wording free to change.
struct BadValueCase {
   const char *name;
   std::string returnval;
   const char *expected; /* part of the message */
};

TEST(ZylCodec, RefusesBadValuesWithCleanErrors)
{
   // 9223372036854775808 is 2^63, one above the largest int64_t, and is refused with the same
   // message as a text that is no number. AboutInfo is a registered type that is not a
   // DiskChangeInfo; this is an error, while an unregistered name is read as the declared type.
   const BadValueCase cases[] = {
      {"missing required member", "<returnval><startOffset>0</startOffset></returnval>",
       "required member length"},
      {"not a number", "<returnval><startOffset>x1</startOffset><length>1</length></returnval>",
       "not an integer"},
      {"out of range", "<returnval><startOffset>9223372036854775808</startOffset>"
                       "<length>1</length></returnval>", "not an integer"},
      {"element instead of text", "<returnval><startOffset><a/></startOffset>"
                                  "<length>1</length></returnval>", "where a text"},
      {"member twice", "<returnval><startOffset>1</startOffset><startOffset>2</startOffset>"
                       "<length>1</length></returnval>", "more than once"},
      {"known type of another kind", "<returnval xsi:type=\"AboutInfo\"><startOffset>1"
                                     "</startOffset><length>1</length></returnval>",
       "not a VirtualMachine.DiskChangeInfo"},
      {"missing result", "", "lacks its required value"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      try {
         // The result is dropped because only the exception counts. ADD_FAILURE does not throw, so
         // a case that is wrongly accepted is reported and the loop goes on with the next one.
         Decode<Ref<VirtualMachine::DiskChangeInfo>>("QueryChangedDiskAreas", c.returnval);
         ADD_FAILURE() << "no exception";
      } catch (const Ferun::SoapException &e) {
         EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      }
   }
   EXPECT_THROW(Decode<Ref<Vm::RuntimeInfo>>("Get", "<returnval><powerState>running"
                                                   "</powerState></returnval>"),
                Ferun::SoapException);
   // The reference has an identifier but no type attribute, so nothing says what kind of object
   // vm-1 is.
   EXPECT_THROW(Decode<Ref<Ferun::MoRef>>("FindByIp", "<returnval>vm-1</returnval>"),
                Ferun::SoapException);
   EXPECT_THROW(Decode<bool>("SessionIsActive", "<returnval>yes</returnval>"),
                Ferun::SoapException);
   // 1 is a valid XML Schema boolean, which the word yes above is not.
   EXPECT_EQ(Decode<bool>("SessionIsActive", "<returnval>1</returnval>"), true);
}

TEST(ZylCodec, RefusesTextsThatXmlCannotCarry)
{
   Ferun::XmlWriter w;
   // XML 1.0 has no way to carry U+0001, not even as a character reference, so the writer has to
   // refuse it instead of sending a document that the peer cannot parse.
   EXPECT_THROW(Ferun::ValueCodec<std::string>::Write(w, "name", std::string("a\x01")),
                Ferun::SoapException);
   Ferun::XmlWriter ok;
   Ferun::ValueCodec<std::string>::Write(ok, "name", "a\tb\r\n<&>\"");
   // XML parsers turn a raw CR LF into LF, so the carriage return is written as &#13; to survive.
   // Tab, line feed and the double quote need no escape in element text. The next check proves
   // that the reader restores the same string.
   EXPECT_EQ(ok.Str(), "<name>a\tb&#13;\n&lt;&amp;&gt;\"</name>");
   EXPECT_EQ(RoundTrip(std::string("a\tb\r\n<&>\"")), "a\tb\r\n<&>\"");
}

} // namespace
