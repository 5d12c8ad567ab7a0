// Wire identity of the base records: every message's full type name (what the
// transport and every dispatch table key on) and the value ranges of the
// declared enums (what decoding accepts into a field).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configurationsettings.pb.h"
#include "deviceproperties.pb.h"
#include "math.pb.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "properties.pb.h"
#include "prototest.h"
#include "sparsedevice.pb.h"
#include "stats.pb.h"
#include "timestamp.pb.h"
#include "vek.pb.h"

namespace qv {
namespace {


// A name is the proto package followed by the message name, so vek::Error inside namespace qv
// answers to "qv.vek.Error". The expected names are written out as literals instead of being
// derived from the C++ types, so renaming a message or moving it to another package fails here
// even if the C++ code was changed along with it and still compiles. A new base message needs a
// row of its own, since nothing here lists the messages independently of this table.
TEST(BaseTypeNames, EveryMessageHasItsFullTypeName) {
  // default_instance() returns a reference to a static object owned by the generated code, so the
  // table can hold plain addresses and nothing has to be freed.
  prototest::CheckTypeNames({
      {&vek::Error::default_instance(), "qv.vek.Error"},
      {&vek::Empty::default_instance(), "qv.vek.Empty"},
      {&vek::DeviceInfo::default_instance(), "qv.vek.DeviceInfo"},
      {&vek::ChannelInfo::default_instance(), "qv.vek.ChannelInfo"},
      {&vek::DeviceAndChannel::default_instance(), "qv.vek.DeviceAndChannel"},
      {&vek::ServerHeartbeat::default_instance(), "qv.vek.ServerHeartbeat"},
      {&vek::DeviceStatEntry::default_instance(), "qv.vek.DeviceStatEntry"},
      {&vek::DevicePropertyInfo::default_instance(), "qv.vek.DevicePropertyInfo"},
      {&vek::TransmissionMethodFlat::default_instance(), "qv.vek.TransmissionMethodFlat"},
      {&vek::TransmissionMethodDelta::default_instance(), "qv.vek.TransmissionMethodDelta"},
      {&vek::TransmissionSettings::default_instance(), "qv.vek.TransmissionSettings"},
      {&vek::PortableSharedMemoryConfiguration::default_instance(),
       "qv.vek.PortableSharedMemoryConfiguration"},
      {&st::CounterData::default_instance(), "qv.st.CounterData"},
      {&st::TimerData::default_instance(), "qv.st.TimerData"},
      {&st::StatsCollection::default_instance(), "qv.st.StatsCollection"},
      {&cfg::StringList::default_instance(), "qv.cfg.StringList"},
      {&cfg::IntList::default_instance(), "qv.cfg.IntList"},
      {&cfg::FloatList::default_instance(), "qv.cfg.FloatList"},
      {&cfg::BoolList::default_instance(), "qv.cfg.BoolList"},
      {&cfg::NamedMapFieldEntry::default_instance(), "qv.cfg.NamedMapFieldEntry"},
      {&cfg::NamedMap::default_instance(), "qv.cfg.NamedMap"},
      {&cfg::NamedMapList::default_instance(), "qv.cfg.NamedMapList"},
      {&cfg::Variant::default_instance(), "qv.cfg.Variant"},
      {&cfg::Constant::default_instance(), "qv.cfg.Constant"},
      {&cfg::SimpleType::default_instance(), "qv.cfg.SimpleType"},
      {&cfg::Enumerant::default_instance(), "qv.cfg.Enumerant"},
      {&cfg::Enumeration::default_instance(), "qv.cfg.Enumeration"},
      {&cfg::ArrayType::default_instance(), "qv.cfg.ArrayType"},
      {&cfg::PropertyCategory::default_instance(), "qv.cfg.PropertyCategory"},
      {&cfg::CommonProperty::default_instance(), "qv.cfg.CommonProperty"},
      {&cfg::CommonPropertyInfo::default_instance(), "qv.cfg.CommonPropertyInfo"},
      {&math::QVVec2f::default_instance(), "qv.math.QVVec2f"},
      {&math::QVVec3f::default_instance(), "qv.math.QVVec3f"},
      {&math::QVQuaternionf::default_instance(), "qv.math.QVQuaternionf"},
      {&math::QVTransform::default_instance(), "qv.math.QVTransform"},
      {&math::QVMat4f::default_instance(), "qv.math.QVMat4f"},
      {&math::QVRectf::default_instance(), "qv.math.QVRectf"},
      {&math::QVRecti::default_instance(), "qv.math.QVRecti"},
      {&time::timestamp::default_instance(), "qv.time.timestamp"},
      {&cfg::DevicePropertyEntry::default_instance(), "qv.cfg.DevicePropertyEntry"},
      {&cfg::DevicePropertyGroup::default_instance(), "qv.cfg.DevicePropertyGroup"},
      {&cfg::DeviceProperty::default_instance(), "qv.cfg.DeviceProperty"},
      {&cfg::ChannelMessageMapping::default_instance(), "qv.cfg.ChannelMessageMapping"},
      {&cfg::MessagePropertyMapping::default_instance(), "qv.cfg.MessagePropertyMapping"},
      {&cfg::PropertyFieldMapping::default_instance(), "qv.cfg.PropertyFieldMapping"},
      {&cfg::ConfigurationProperty::default_instance(), "qv.cfg.ConfigurationProperty"},
      {&cfg::ConfigurationSetting::default_instance(), "qv.cfg.ConfigurationSetting"},
      {&sd::MonitorInfo::default_instance(), "qv.sd.MonitorInfo"},
      {&sd::ConfigurationPropertyInfo::default_instance(), "qv.sd.ConfigurationPropertyInfo"},
  });
}

// The two numbers in a row are the lowest and highest declared values: METHOD_1 to METHOD_3 gives
// 1 and 3, so 0 is not a valid method, while the other two enums start at 0. Adding a value at
// either end of an enum means changing its row. A value that IsValid refuses never reaches the
// field when a proto2 message is parsed; it is put with the unknown fields.
TEST(BaseEnums, ValidityMatchesTheDeclaredValues) {
  // The vector type is spelled out because a range-for cannot deduce an element type from nested
  // braces. The temporary vector lives until the loop ends, so the reference e stays valid.
  for (const prototest::EnumRange& e : std::vector<prototest::EnumRange>{
           {"TransmissionMethodDelta.Method", vek::TransmissionMethodDelta_Method_IsValid, 1, 3},
           {"OutOfRangeHandling", cfg::OutOfRangeHandling_IsValid, 0, 2},
           {"InfoEnum", sd::InfoEnum_IsValid, 0, 1},
       }) {
    prototest::CheckEnumRange(e);
  }
  // The range check looks only at numbers and would still pass if two names traded values. These
  // lines tie the names to their numbers.
  EXPECT_EQ(vek::TransmissionMethodDelta::METHOD_1, 1);
  EXPECT_EQ(vek::TransmissionMethodDelta::METHOD_3, 3);
  // Swapping clamp and wrap would leave the range 0 to 2 intact but change what a stored 1 or 2
  // means to a reader.
  EXPECT_EQ(cfg::OUT_OF_RANGE_HANDLING_CLAMP, 1);
  EXPECT_EQ(cfg::OUT_OF_RANGE_HANDLING_WRAP, 2);
  EXPECT_EQ(sd::INFO_ENUM_1, 1);
}

}  // namespace
}  // namespace qv
