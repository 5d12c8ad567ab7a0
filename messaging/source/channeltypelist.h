// The data event types of the 25 registered channel types, in the order in
// which the channel factory registers them, and the holder type of each.
//
// The names of the channel types come from the channel type table
// (channeltypetable.h) through each holder's TypeName(); this list only
// fixes the C++ types and their order ("Integer" first, "Shared Buffer
// Data" ninth, "Keyboard Data" last).
//
//   ForEachChannelEventType([](auto tag) {
//     using T = typename decltype(tag)::type;
//     using D = ChannelDataHolder<T>;
//     ...
//   });
#pragma once

#include "channeldata.h"
#include "channels.pb.h"
#include "sharedbufferdatachanneldata.h"

namespace qv {

template <typename T>
struct TypeTag {
  using type = T;
};

template <typename... T>
struct ChannelEventTypeList {
  static constexpr int kCount = sizeof...(T);
  template <typename F>
  static void ForEach(F&& f) {
    (f(TypeTag<T>{}), ...);
  }
};

using RegisteredChannelEventTypes = ChannelEventTypeList<
    ch::IntegerChannelDataEvent, ch::TimestampChannelDataEvent, ch::Vec3ChannelDataEvent,
    ch::QuatChannelDataEvent, ch::TransformChannelDataEvent, ch::IndexedTransformChannelDataEvent,
    ch::AudioBufferChannelDataEvent, ch::AudioOutputStatusChannelDataEvent,
    ch::SharedBufferChannelDataUpdatedEvent, ch::HeadTrackingStateDataEvent,
    ch::GraphicsContractChannelDataEvent, ch::EyeTrackingStateDataEvent, ch::HandTrackingKeypointDataEvent,
    ch::HandTrackingDataEvent, ch::InputControllerDataEvent, ch::LifecycleDataEvent,
    ch::FeatureChannelDataEvent, ch::ImageTargetResultDataEvent, ch::RaycastResultsDataEvent,
    ch::MeshDataEvent, ch::MeshInfoDataEvent, ch::PlaneDataEvent, ch::PcfDataEvent,
    ch::ControllerSystemStateDataEvent, ch::KeyboardDataEvent>;

template <typename F>
void ForEachChannelEventType(F&& f) {
  RegisteredChannelEventTypes::ForEach(f);
}

namespace detail {
template <typename T>
struct ChannelDataHolderOf {
  using type = ProtoMessageDataTemplate<T>;
};
template <>
struct ChannelDataHolderOf<ch::SharedBufferChannelDataUpdatedEvent> {
  using type = SharedBufferDataChannelData;
};
}  // namespace detail

// The holder of data event T: ProtoMessageDataTemplate<T>, except for the
// shared-buffer event, whose holder keeps the event's fields.
template <typename T>
using ChannelDataHolder = typename detail::ChannelDataHolderOf<T>::type;

}  // namespace qv
