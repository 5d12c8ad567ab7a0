// Completeness of the base records: a message is only sent, and only accepted
// by the checking parse, when every required field is present at every depth
// (set singular sub-messages, every element of repeated message fields, a set
// oneof member). Each row is one missing piece, or a near miss that is still
// complete because the missing piece is optional.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configurationsettings.pb.h"
#include "deviceproperties.pb.h"
#include "math.pb.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "properties.pb.h"
#include "base_samples.h"
#include "prototest.h"
#include "sparsedevice.pb.h"
#include "stats.pb.h"
#include "timestamp.pb.h"
#include "vek.pb.h"

namespace qv {
namespace {

using prototest::CompletenessRow;
using prototest::Make;
using namespace samples;

// Leaves the mode unset on purpose; the SettingsWithoutMode row relies on this being complete
// already. The false flag still counts as present, since required fields are checked for presence
// and not for value.
void FillSettings(vek::TransmissionSettings& s) {
  s.set_chunk_size(1);
  s.set_use_compression(false);
}

// Gives rows a complete property to start from, so that an optional part added afterwards is the
// only thing that can make the message incomplete.
void FillCommonProperty(cfg::CommonProperty& p) {
  p.set_name("a");
  p.set_type("b");
}

// A named map whose single entry has a key but no value.
void FillMapWithValuelessEntry(cfg::NamedMap& map) { map.add_fields()->set_key("k"); }

// The last value of each row is the expected completeness: false for a message that must be
// refused, true for one that must pass. When a required field is added to a schema, the fill
// helpers and the rows expecting true have to set it as well.
std::vector<CompletenessRow> RequiredRows() {
  return {
      // vek.proto
      {"ErrorWithoutMessage", Make<vek::Error>([](vek::Error&) {}), false},
      {"DeviceInfoWithoutQvsdkApplicationId",
       Make<vek::DeviceInfo>([](vek::DeviceInfo& m) {
         // Filling everything and then clearing one field ties the result to that field alone.
         // Setting the other fields by hand would let a forgotten one cause the same refusal and
         // hide an error.
         FillDeviceInfo(m);
         m.clear_qvsdk_application_id();
       }),
       false},
      {"DeviceInfoWithoutChannelLists", Make<vek::DeviceInfo>(FillDeviceInfo), true},
      {"ChannelInfoWithoutValid",
       Make<vek::ChannelInfo>([](vek::ChannelInfo& m) {
         FillChannelInfo(m);
         m.clear_valid();
       }),
       false},
      {"DeviceAndChannelWithoutChannel",
       Make<vek::DeviceAndChannel>([](vek::DeviceAndChannel& m) { m.set_device("d"); }), false},
      {"ServerHeartbeatWithoutAddress", Make<vek::ServerHeartbeat>([](vek::ServerHeartbeat&) {}),
       false},
      {"DeviceStatEntryWithoutStats",
       Make<vek::DeviceStatEntry>([](vek::DeviceStatEntry& m) { m.set_device("d"); }), false},
      {"DeviceStatEntryCounterWithoutLast",
       Make<vek::DeviceStatEntry>([](vek::DeviceStatEntry& m) {
         // The gap lies two levels down: device and stats are present, and only the counter inside
         // stats lacks its last value. The check has to descend through a singular message and
         // then a repeated one to find it.
         m.set_device("d");
         auto* counter = m.mutable_stats()->add_counters();
         FillCounter(*counter);
         counter->clear_last();
       }),
       false},
      {"DevicePropertyInfoWithoutCommonInfo",
       Make<vek::DevicePropertyInfo>([](vek::DevicePropertyInfo& m) { m.set_hash(1); }), false},
      {"DevicePropertyInfoCategoryWithoutLabel",
       Make<vek::DevicePropertyInfo>([](vek::DevicePropertyInfo& m) {
         // The hash and the common info are both present here, so the refusal can come only from
         // the category, which has a path but no label.
         m.set_hash(1);
         m.mutable_common_property_info()->add_categories()->set_path("p");
       }),
       false},
      {"DevicePropertyInfoSystemGroupWithoutLabel",
       Make<vek::DevicePropertyInfo>([](vek::DevicePropertyInfo& m) {
         m.set_hash(1);
         // Mutable access marks the required sub-message as present, and left empty it is
         // complete. Without this line the row would be refused for the missing common info, and
         // the property group would not be tested.
         m.mutable_common_property_info();
         m.add_system_property_groups()->set_name("g");
       }),
       false},
      {"DevicePropertyInfoMappingWithoutName",
       Make<vek::DevicePropertyInfo>([](vek::DevicePropertyInfo& m) {
         m.set_hash(1);
         m.mutable_common_property_info();
         // Adding an element without setting anything is enough. The list may be empty, but an
         // element that exists must be complete.
         m.add_message_property_mappings();
       }),
       false},

      // portablesharedmemoryconfiguration.proto
      {"DeltaWithoutMethod",
       Make<vek::TransmissionMethodDelta>([](vek::TransmissionMethodDelta&) {}), false},
      {"SettingsWithoutUseCompression",
       Make<vek::TransmissionSettings>([](vek::TransmissionSettings& m) { m.set_chunk_size(1); }),
       false},
      {"SettingsWithDeltaLackingMethod",
       Make<vek::TransmissionSettings>([](vek::TransmissionSettings& m) {
         // The settings are complete up to here. Selecting delta then brings in a group whose
         // required method is unset, so a mode that may be left out altogether still has to be
         // complete once chosen.
         FillSettings(m);
         m.mutable_delta();
       }),
       false},
      {"SettingsWithoutMode", Make<vek::TransmissionSettings>(FillSettings), true},
      {"ConfigurationWithoutSettings",
       Make<vek::PortableSharedMemoryConfiguration>(
           [](vek::PortableSharedMemoryConfiguration& m) { m.set_stride(4); }),
       false},
      {"ConfigurationWithIncompleteSettings",
       Make<vek::PortableSharedMemoryConfiguration>([](vek::PortableSharedMemoryConfiguration& m) {
         // The settings are present but have only a chunk size, so the missing use_compression
         // must make the enclosing configuration incomplete too.
         m.set_stride(4);
         m.mutable_transmission_settings()->set_chunk_size(1);
       }),
       false},
      {"ConfigurationWithoutStride",
       Make<vek::PortableSharedMemoryConfiguration>([](vek::PortableSharedMemoryConfiguration& m) {
         // The counterpart of the rows above: the nested settings are complete and the outer
         // message's own stride is missing.
         FillSettings(*m.mutable_transmission_settings());
       }),
       false},

      // stats.proto
      {"TimerWithoutLast",
       Make<st::TimerData>([](st::TimerData& m) {
         FillTimer(m);
         m.clear_last();
       }),
       false},
      {"CounterWithoutName",
       Make<st::CounterData>([](st::CounterData& m) {
         FillCounter(m);
         m.clear_name();
       }),
       false},
      {"CollectionWithIncompleteTimer",
       Make<st::StatsCollection>([](st::StatsCollection& m) {
         // A complete counter and a complete timer come before the broken timer, so a check that
         // looked only at the first list, or only at the first element of a list, would wrongly
         // accept this message.
         FillCounter(*m.add_counters());
         FillTimer(*m.add_timers());
         auto* timer = m.add_timers();
         FillTimer(*timer);
         timer->clear_last();
       }),
       false},
      {"CollectionWithCompleteRecords",
       Make<st::StatsCollection>([](st::StatsCollection& m) {
         // The same two lists without the broken timer. This shows that the filled records are
         // complete and that the row above fails because of the cleared field.
         FillCounter(*m.add_counters());
         FillTimer(*m.add_timers());
       }),
       true},

      // properties.proto
      {"EntryWithoutValue",
       Make<cfg::NamedMapFieldEntry>([](cfg::NamedMapFieldEntry& m) { m.set_key("k"); }), false},
      {"EntryWithoutKey",
       Make<cfg::NamedMapFieldEntry>([](cfg::NamedMapFieldEntry& m) { m.mutable_value(); }),
       false},
      {"VariantMapWithValuelessEntry",
       Make<cfg::Variant>(
           [](cfg::Variant& m) { FillMapWithValuelessEntry(*m.mutable_named_map()); }),
       false},
      {"VariantMapListWithValuelessEntry",
       Make<cfg::Variant>([](cfg::Variant& m) {
         // The first map stays empty and is therefore complete; the broken entry sits in the
         // second one, so the check must go through the whole list.
         m.mutable_named_map_list()->add_maps();
         FillMapWithValuelessEntry(*m.mutable_named_map_list()->add_maps());
       }),
       false},
      {"VariantNestedMapWithValuelessEntry",
       Make<cfg::Variant>([](cfg::Variant& m) {
         // The outer entry has both key and value, and its value is a map whose own entry has no
         // value. Completeness must therefore be followed recursively from Variant to map to entry
         // and back to Variant.
         auto* entry = m.mutable_named_map()->add_fields();
         entry->set_key("outer");
         FillMapWithValuelessEntry(*entry->mutable_value()->mutable_named_map());
       }),
       false},
      {"ConstantWithoutValue", Make<cfg::Constant>([](cfg::Constant& m) { m.set_name("c"); }),
       false},
      {"SimpleTypeUpperLimitIncomplete",
       Make<cfg::SimpleType>([](cfg::SimpleType& m) {
         m.set_name("s");
         m.set_base_type("b");
         // The limit is optional, as the next row shows, but once present it is checked down to
         // the entry inside its map.
         FillMapWithValuelessEntry(*m.mutable_upper_limit()->mutable_named_map());
       }),
       false},
      {"SimpleTypeWithoutLimits",
       Make<cfg::SimpleType>([](cfg::SimpleType& m) {
         // Name and base type alone are enough, which pins both limits as optional.
         m.set_name("s");
         m.set_base_type("b");
       }),
       true},
      {"EnumerationWithNamelessEnumerant",
       Make<cfg::Enumeration>([](cfg::Enumeration& m) {
         m.set_name("E");
         // The first enumerant is complete and the second has a label only, so a label cannot
         // stand in for the required name.
         m.add_enumerants()->set_name("a");
         m.add_enumerants()->set_label("no name");
       }),
       false},
      {"ArrayTypeWithoutLabel",
       Make<cfg::ArrayType>([](cfg::ArrayType& m) {
         m.set_name("n");
         m.set_element_type("float");
       }),
       false},
      {"ArrayTypeWithoutElementCount",
       Make<cfg::ArrayType>([](cfg::ArrayType& m) {
         // Differs from the row above by its label and turns the result to true, which shows that
         // the label is required and the element count is not.
         m.set_name("n");
         m.set_label("L");
         m.set_element_type("float");
       }),
       true},
      {"CommonPropertyDefaultWithValuelessEntry",
       Make<cfg::CommonProperty>([](cfg::CommonProperty& m) {
         FillCommonProperty(m);
         // Name and type are already set, so the refusal can come only from the entry inside the
         // default value.
         FillMapWithValuelessEntry(*m.mutable_default_value()->mutable_named_map());
       }),
       false},
      {"CommonPropertyMetadataWithValuelessEntry",
       Make<cfg::CommonProperty>([](cfg::CommonProperty& m) {
         FillCommonProperty(m);
         // The metadata is a map held directly and not through a Variant, so this reaches the
         // broken entry by a shorter path than the default value does.
         FillMapWithValuelessEntry(*m.mutable_metadata());
       }),
       false},
      {"CommonPropertyInfoOneIncompleteCategory",
       Make<cfg::CommonPropertyInfo>([](cfg::CommonPropertyInfo& m) {
         // The complete category goes first, so the refusal depends on the check reaching the
         // second one, which has no label.
         auto* good = m.add_categories();
         good->set_path("p");
         good->set_label("P");
         m.add_categories()->set_path("q");
       }),
       false},
      {"CommonPropertyInfoIncompleteArrayType",
       Make<cfg::CommonPropertyInfo>([](cfg::CommonPropertyInfo& m) {
         // A name alone does not complete an array type; the label, for one, is required, as the
         // ArrayTypeWithoutLabel row shows.
         m.add_array_types()->set_name("n");
       }),
       false},

      // math.proto
      {"QuaternionWithoutW",
       Make<math::QVQuaternionf>([](math::QVQuaternionf& m) {
         m.set_x(1);
         m.set_y(2);
         m.set_z(3);
       }),
       false},
      {"TransformPositionWithoutZ",
       Make<math::QVTransform>([](math::QVTransform& m) {
         // The rotation is filled completely, which leaves the position as the only possible
         // cause. Both mutable_position calls return the same object, so x and y land in one
         // vector that lacks just its z.
         FillQuaternion(*m.mutable_rotation());
         m.mutable_position()->set_x(0);
         m.mutable_position()->set_y(0);
       }),
       false},
      {"TransformWithoutRotation",
       Make<math::QVTransform>([](math::QVTransform& m) { FillVec3(*m.mutable_position()); }),
       false},
      {"RectiWithoutH",
       Make<math::QVRecti>([](math::QVRecti& m) {
         // The zeros for x and y count as present, so only the missing h makes the rectangle
         // incomplete.
         m.set_x(0);
         m.set_y(0);
         m.set_w(1);
       }),
       false},

      // timestamp.proto
      {"TimestampUnset", Make<time::timestamp>([](time::timestamp&) {}), false},

      // deviceproperties.proto
      {"GroupEntryWithoutValue",
       Make<cfg::DevicePropertyGroup>([](cfg::DevicePropertyGroup& m) {
         m.set_name("g");
         m.set_label("G");
         // Name and label complete the group itself; the property entry has a key but no value and
         // spoils it.
         m.add_properties()->set_key("k");
       }),
       false},
      {"GroupWithoutProperties",
       Make<cfg::DevicePropertyGroup>([](cfg::DevicePropertyGroup& m) {
         // An empty list is never missing, so a group with just its name and label is complete.
         m.set_name("g");
         m.set_label("G");
       }),
       true},
      {"GroupChannelMappingWithoutRequestType",
       Make<cfg::DevicePropertyGroup>([](cfg::DevicePropertyGroup& m) {
         m.set_name("g");
         m.set_label("G");
         m.add_channel_mappings()->set_channel_name("c");
       }),
       false},
      {"DevicePropertyCommonPropertyIncomplete",
       Make<cfg::DeviceProperty>([](cfg::DeviceProperty& m) {
         // The scope is set and the common property is present, but it has a name without a type,
         // so the gap is one level below the message under test.
         m.mutable_common_property()->set_name("a");
         m.set_scope("s");
       }),
       false},
      {"FieldMappingOnlyTransform",
       Make<cfg::PropertyFieldMapping>(
           [](cfg::PropertyFieldMapping& m) { m.set_transform("simple"); }),
       false},
      {"MessageMappingIncompleteField",
       Make<cfg::MessagePropertyMapping>([](cfg::MessagePropertyMapping& m) {
         m.set_name("m");
         // The mapping has its own name, so the result depends on the one field element, which has
         // a property value and nothing else.
         m.add_property_fields()->set_property_value("v");
       }),
       false},

      // configurationsettings.proto
      {"SettingWithoutValue",
       Make<cfg::ConfigurationSetting>([](cfg::ConfigurationSetting& m) { m.set_name("a"); }),
       false},
      {"SettingValueMapIncomplete",
       Make<cfg::ConfigurationSetting>([](cfg::ConfigurationSetting& m) {
         m.set_name("a");
         // Unlike the row above, the value is present here; it is refused because of the entry
         // deep inside it.
         FillMapWithValuelessEntry(*m.mutable_value()->mutable_named_map());
       }),
       false},
      {"PropertyWithoutDefinition",
       Make<cfg::ConfigurationProperty>([](cfg::ConfigurationProperty&) {}), false},

      // sparsedevice.proto
      {"MonitorInfoWithoutScaleFactor",
       Make<sd::MonitorInfo>([](sd::MonitorInfo& m) {
         m.set_x_position(0);
         m.set_y_position(0);
         m.set_x_resolution(0);
         m.set_y_resolution(0);
       }),
       false},
      {"MonitorInfoAllZero",
       Make<sd::MonitorInfo>([](sd::MonitorInfo& m) {
         // Every field is set explicitly to zero. Presence decides and not the value, so this is
         // complete, while the previous row fails for the one field never set.
         m.set_x_position(0);
         m.set_y_position(0);
         m.set_x_resolution(0);
         m.set_y_resolution(0);
         m.set_scale_factor(0);
       }),
       true},
      {"PropertyInfoWithoutCommonInfo",
       Make<sd::ConfigurationPropertyInfo>([](sd::ConfigurationPropertyInfo& m) {
         // The added property is itself complete, so what is left to refuse is the missing
         // common_property_info.
         FillCommonProperty(*m.add_properties()->mutable_common_property());
       }),
       false},
      {"PropertyInfoIncompleteProperty",
       Make<sd::ConfigurationPropertyInfo>([](sd::ConfigurationPropertyInfo& m) {
         // Here the common info is present, though empty, and the property has a type without a
         // name, which is the reverse of the row above.
         m.mutable_common_property_info();
         m.add_properties()->mutable_common_property()->set_type("b");
       }),
       false},
  };
}

// An empty fixture that only fixes the parameter type; it keeps no state between rows.
class BaseRequired : public ::testing::TestWithParam<CompletenessRow> {};

TEST_P(BaseRequired, CompletenessDecidesWhetherItIsSentAndAccepted) {
  // The check is shared by all rows and gets the expected result from the row itself, so a new
  // case needs only a new row.
  prototest::CheckCompleteness(GetParam());
}

// ValuesIn copies the rows, so passing a temporary vector is fine. GoogleTest requires the names
// from the generator to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, BaseRequired, ::testing::ValuesIn(RequiredRows()),
                         prototest::LabelName());

}  // namespace
}  // namespace qv
