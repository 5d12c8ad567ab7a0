/*
 * Checks how type names are resolved to default values and base types, how the registries treat
 * repeated keys, and how a set of definitions is copied and exported. The fixture fills one set
 * with records that refer to each other by name, and the default and base type tests look those
 * names up. The registry tests build their own registries and need no fixture. The last test
 * writes the whole set into a message that already holds old entries.
 */
#include "configurationdefinitions.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varianttestutil.h"

namespace qv {
namespace {

using testing::FloatList;
using testing::Int;
using testing::Str;
using testing::VariantIs;

// The record gets no default value, so a default lookup has to go on to the base type unless the
// caller adds one afterwards.
std::shared_ptr<cfg::SimpleType> MakeSimpleType(const std::string& name, const std::string& base) {
  auto type = std::make_shared<cfg::SimpleType>();
  type->set_name(name);
  type->set_base_type(base);
  return type;
}

// An empty defaultValue leaves the field unset instead of storing an empty text, which is what
// makes "Mode" fall back to its first enumerant "Off".
std::shared_ptr<cfg::Enumeration> MakeEnumeration(const std::string& name,
                                                  std::initializer_list<const char*> enumerants,
                                                  const std::string& defaultValue = "") {
  auto enumeration = std::make_shared<cfg::Enumeration>();
  enumeration->set_name(name);
  for (const char* enumerant : enumerants) enumeration->add_enumerants()->set_name(enumerant);
  if (!defaultValue.empty()) enumeration->set_default_value(defaultValue);
  return enumeration;
}

// The property carries no default of its own, so whatever a lookup returns comes from the type
// alone.
cfg::CommonProperty PropertyOfType(const std::string& type) {
  cfg::CommonProperty property;
  property.set_name("p");
  property.set_type(type);
  return property;
}

// Links between the records are plain names resolved at lookup: "ModeType" is registered before
// its base "Mode" and still yields "Off". "Chained" leads to "Orientation" and from there to
// "quat", two steps, which shows where resolution stops.
class DefinitionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The one simple type with a default. 2.5 differs from a built-in zero, so a test can tell
    // which source the value came from.
    auto withDefault = MakeSimpleType("Speed", "float");
    *withDefault->mutable_default_value() = testing::Float(2.5f);
    defs.SimpleTypes().Register("Speed", withDefault);
    defs.SimpleTypes().Register("Orientation", MakeSimpleType("Orientation", "quat"));
    defs.SimpleTypes().Register("ModeType", MakeSimpleType("ModeType", "Mode"));
    defs.SimpleTypes().Register("Chained", MakeSimpleType("Chained", "Orientation"));
    defs.Enumerations().Register("Mode", MakeEnumeration("Mode", {"Off", "On"}));
    defs.Enumerations().Register("Level", MakeEnumeration("Level", {"Low", "High"}, "High"));
    defs.Enumerations().Register("Empty", MakeEnumeration("Empty", {}));
    // An array type is a known type name but has no default value, so "Points" is expected to
    // succeed in one lookup and fail in the other.
    auto array = std::make_shared<cfg::ArrayType>();
    array->set_name("Points");
    defs.ArrayTypes().Register("Points", array);
    // The constant and the category below sit in registries of their own; they are here to prove
    // that their names do not count as types.
    auto constant = std::make_shared<cfg::Constant>();
    constant->set_name("Count");
    defs.Constants().Register("Count", constant);
    auto category = std::make_shared<cfg::PropertyCategory>();
    category->set_path("Display");
    category->set_label("Display");
    defs.Categories().Register("Display", category);
  }

  ConfigurationDefinitions defs;
};

TEST_F(DefinitionsTest, PropertyDefaultsFollowTheOrderOfPreference) {
  struct Case {
    std::string type;
    bool found;
    cfg::Variant expected;
  };
  // Rows with found = false leave expected empty, since it is not read for them. In the "Chained"
  // row the base is "Orientation", which is neither a built-in nor an enumeration, so the lookup
  // fails although "Orientation" asked for directly gives [1, 0, 0, 0].
  const Case cases[] = {
      {"Speed", true, testing::Float(2.5f)},            // simple type's own default
      {"Orientation", true, FloatList({1, 0, 0, 0})},   // no default: its built-in base
      {"ModeType", true, Str("Off")},                   // base is an enumeration
      {"Chained", false, {}},                           // one level only: "Orientation" is no built-in
      {"Mode", true, Str("Off")},                       // first enumerant
      {"Level", true, Str("High")},                     // enumeration default
      {"Empty", false, {}},                             // no enumerants, no default
      {"quat", true, FloatList({1, 0, 0, 0})},
      {"rgba", true, FloatList({0, 0, 0, 1})},
      {"point2", true, FloatList({0, 0})},
      {"integer", true, Int(0)},
      {"namedMap", true, testing::Map({})},
      {"keyOrButton", false, {}},
      {"any", false, {}},
      {"Points", false, {}},
      {"Count", false, {}},
      {"nothing", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The marker value proves that a failed lookup leaves the output as it was; callers may
    // therefore preset their own fallback.
    cfg::Variant out = Str("untouched");
    EXPECT_EQ(defs.GetPropertyDefault(PropertyOfType(c.type), out), c.found);
    EXPECT_THAT(out, VariantIs(c.found ? c.expected : Str("untouched")));
  }
}

// The property's own value is returned as it stands: the integer 7 is not turned into a float
// although "Speed" is based on float, and the type's 2.5 is not consulted.
TEST_F(DefinitionsTest, OwnDefaultWinsOverTheType) {
  cfg::CommonProperty property = PropertyOfType("Speed");
  *property.mutable_default_value() = Int(7);
  cfg::Variant out;
  ASSERT_TRUE(defs.GetPropertyDefault(property, out));
  EXPECT_THAT(out, VariantIs(Int(7)));
}

TEST_F(DefinitionsTest, KnownTypesAndBaseTypes) {
  for (const char* name : {"integer", "booleanList", "any", "rgba", "Mode", "Speed", "Points"}) {
    EXPECT_TRUE(defs.IsKnownType(name)) << name;
  }
  // Names match case-sensitively, so "Integer" is unknown while "integer" is built in.
  for (const char* name : {"Count", "Display", "", "Integer", "unknown"}) {
    EXPECT_FALSE(defs.IsKnownType(name)) << name;
  }
  // Only one step is taken: "Chained" gives "Orientation", not "quat". A name that is no simple
  // type comes back unchanged, even an unknown one, so the result does not prove that the type
  // exists.
  EXPECT_EQ(defs.EffectiveBaseType("Speed"), "float");
  EXPECT_EQ(defs.EffectiveBaseType("Chained"), "Orientation");
  EXPECT_EQ(defs.EffectiveBaseType("Mode"), "Mode");
  EXPECT_EQ(defs.EffectiveBaseType("unknown"), "unknown");
}

TEST(BuiltinTypes, FloatListTypes) {
  for (const char* name : {"floatList", "point2", "point3", "vec3", "vec4", "quat", "rgb", "rgba"}) {
    EXPECT_TRUE(IsFloatListType(name)) << name;
  }
  for (const char* name : {"integerList", "float", "Vec3", "any"}) EXPECT_FALSE(IsFloatListType(name)) << name;
}

// Register returns the record it displaced, or null when the key was free, and Unregister hands
// back the removed record. Removing a missing key is harmless and gives null.
TEST(SimpleRegistry, RegisterReplacesAndReturnsTheEarlierRecord) {
  SimpleRegistry<std::string, cfg::Constant> registry;
  auto first = std::make_shared<cfg::Constant>();
  auto second = std::make_shared<cfg::Constant>();
  EXPECT_EQ(registry.Register("a", first), nullptr);
  EXPECT_EQ(registry.Register("a", second), first);
  EXPECT_EQ(registry.Find("a"), second);
  EXPECT_EQ(registry.Size(), 1u);
  EXPECT_EQ(registry.Unregister("a"), second);
  EXPECT_EQ(registry.Unregister("a"), nullptr);
  EXPECT_EQ(registry.Find("a"), nullptr);
}

// The first registration goes through although KeepExisting answers true, so the hook matters only
// when the key is taken.
TEST(SimpleRegistry, HooksDecideWhetherTheIncomingRecordIsKept) {
  struct KeepFirst : SimpleRegistry<std::string, cfg::Constant> {
    bool KeepExisting(const cfg::Constant*, const cfg::Constant*) override { return true; }
    void OnRegistered(cfg::Constant* record) override { registered.push_back(record); }
    std::vector<cfg::Constant*> registered;
  } registry;
  auto first = std::make_shared<cfg::Constant>();
  registry.Register("a", first);
  // The refused record is dropped without calling OnRegistered. The null result is the same as for
  // a free key, so a caller cannot tell a refusal from a first registration by it.
  EXPECT_EQ(registry.Register("a", std::make_shared<cfg::Constant>()), nullptr);
  EXPECT_EQ(registry.Find("a"), first);
  EXPECT_EQ(registry.registered, std::vector<cfg::Constant*>{first.get()});
}

// Copying duplicates the registries but not the records behind the shared pointers. A change to a
// record through the copy shows in the source, while adding or removing keys affects one side
// only.
TEST_F(DefinitionsTest, CopiesShareRecordsButNotMembership) {
  ConfigurationDefinitions copy = defs;
  copy.SimpleTypes().Find("Speed")->set_base_type("integer");
  EXPECT_EQ(defs.EffectiveBaseType("Speed"), "integer");

  copy.SimpleTypes().Register("OnlyInCopy", MakeSimpleType("OnlyInCopy", "float"));
  copy.Enumerations().Unregister("Mode");
  EXPECT_FALSE(defs.IsKnownType("OnlyInCopy"));
  EXPECT_TRUE(defs.IsKnownType("Mode"));
  EXPECT_FALSE(copy.IsKnownType("Mode"));
}

// Collecting into a set makes the comparison independent of the order in the list, but it also
// hides duplicates, so sizes need a check of their own.
template <typename Repeated, typename Key>
std::set<std::string> Names(const Repeated& list, Key key) {
  std::set<std::string> names;
  for (const auto& record : list) names.insert(key(record));
  return names;
}

TEST_F(DefinitionsTest, FillPropertyInfoReplacesEveryList) {
  cfg::CommonPropertyInfo info;
  // The old contents cover both directions: one simple type has to grow to four, and ten
  // enumerations have to shrink to three. Entries that were merely overwritten or appended to
  // would leave "Stale" or "Old" behind.
  auto* stale = info.add_simple_types();
  stale->set_name("Stale");
  stale->set_base_type("integer");
  info.add_categories()->set_path("Old");
  for (int i = 0; i < 10; ++i) info.add_enumerations()->set_name("Old");

  FillConfigurationPropertyInfo(defs, info);

  auto byName = [](const auto& record) { return record.name(); };
  EXPECT_EQ(Names(info.simple_types(), byName),
            (std::set<std::string>{"Speed", "Orientation", "ModeType", "Chained"}));
  EXPECT_EQ(Names(info.enumerations(), byName), (std::set<std::string>{"Mode", "Level", "Empty"}));
  // The name set would not reveal a record exported twice; the count does.
  EXPECT_EQ(info.enumerations_size(), 3);
  EXPECT_EQ(Names(info.array_types(), byName), std::set<std::string>{"Points"});
  EXPECT_EQ(Names(info.constants(), byName), std::set<std::string>{"Count"});
  EXPECT_EQ(Names(info.categories(), [](const auto& c) { return c.path(); }), std::set<std::string>{"Display"});
  const auto speed = std::find_if(info.simple_types().begin(), info.simple_types().end(),
                                  [](const cfg::SimpleType& t) { return t.name() == "Speed"; });
  EXPECT_THAT(speed->default_value(), VariantIs(testing::Float(2.5f)));
}

}  // namespace
}  // namespace qv
