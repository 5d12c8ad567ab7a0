// Every platform record's wire identity: its full type name, with nested
// replies and records joined by a point. One list catches package, nesting
// and spelling mistakes across all platform schemas.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "audio.pb.h"
#include "bufferdescriptors.pb.h"
#include "eyetracking.pb.h"
#include "graphics.pb.h"
#include "handtracking.pb.h"
#include "imagetracking.pb.h"
#include "input.pb.h"
#include "meshing2.pb.h"
#include "persistentcoordframe.pb.h"
#include "prototest.h"
#include "qvsdktypes.pb.h"
#include "raycast.pb.h"
#include "resourcesharingservice.pb.h"

namespace {

using Entry = qv::prototest::TypeNameTable::value_type;

// Builds one table entry from a record's C++ type and the full name it must report.
// default_instance() returns a reference to an object the generated code keeps, so the entry can
// hold its bare address without owning or building a message, and that address converts to the
// MessageLite pointer the table stores. The name is passed apart from the type because the two
// spellings differ: the nested class QVEyeTrackingCreate_Reply must report
// "qv.sd.QVEyeTrackingCreate.Reply", and turning the macro argument into text would give an
// underscore and no package. A qualified type such as rss::Codec works too, since the argument is
// placed straight before the scope operator.
#define QV_NAME(type, name) Entry{&type::default_instance(), name}

// Gives the test one table of record types drawn from the included schema headers. The using
// directive lets qv::sd types appear unqualified, while those from qv::rss and qv::bd go through a
// short alias that shows their package at a glance. These shortcuts affect only how the C++ type
// is found; the expected text still spells out the whole package, as in bd::DataArray beside
// "qv.bd.DataArray". A record is covered only once it has a row here, and a nested type needs its
// own row next to its parent's. Removing or renaming a record in a schema stops this function from
// compiling until its row follows.
const qv::prototest::TypeNameTable& AllPlatformRecords() {
  using namespace qv::sd;
  namespace rss = qv::rss;
  namespace bd = qv::bd;
  // The table is built on the first call and reused afterwards. Its rows hold plain pointers, to
  // default instances and to string literals, so nothing in it has to be freed. Row order has no
  // effect on the result, because the check looks at each row alone and tracks repeats in a set;
  // the groups simply follow the schema headers so that a new row has an obvious place. Not each
  // nested type is a reply: QVInputControllerState_Controller is a record inside another record
  // and must report "qv.sd.QVInputControllerState.Controller", by the same rule of one point for
  // each nesting level.
  static const qv::prototest::TypeNameTable entries = {
      // qvsdktypes
      QV_NAME(QVHandle, "qv.sd.QVHandle"),
      QV_NAME(QVSnapshot, "qv.sd.QVSnapshot"),
      QV_NAME(QVSnapshotTransformPair, "qv.sd.QVSnapshotTransformPair"),
      QV_NAME(QVCoordinateFrameUID, "qv.sd.QVCoordinateFrameUID"),
      // audio
      QV_NAME(QVAudioInitializeContext, "qv.sd.QVAudioInitializeContext"),
      QV_NAME(QVAudioInitializeContext_Reply, "qv.sd.QVAudioInitializeContext.Reply"),
      // eyetracking
      QV_NAME(QVEyeTrackingCreate, "qv.sd.QVEyeTrackingCreate"),
      QV_NAME(QVEyeTrackingCreate_Reply, "qv.sd.QVEyeTrackingCreate.Reply"),
      QV_NAME(QVEyeTrackingDestroy, "qv.sd.QVEyeTrackingDestroy"),
      QV_NAME(QVEyeTrackingDestroy_Reply, "qv.sd.QVEyeTrackingDestroy.Reply"),
      QV_NAME(QVEyeTrackingStaticData, "qv.sd.QVEyeTrackingStaticData"),
      QV_NAME(QVEyeTrackingGetStaticData, "qv.sd.QVEyeTrackingGetStaticData"),
      QV_NAME(QVEyeTrackingGetStaticData_Reply, "qv.sd.QVEyeTrackingGetStaticData.Reply"),
      QV_NAME(QVEyeTrackingState, "qv.sd.QVEyeTrackingState"),
      QV_NAME(QVEyeTrackingGetState, "qv.sd.QVEyeTrackingGetState"),
      QV_NAME(QVEyeTrackingGetState_Reply, "qv.sd.QVEyeTrackingGetState.Reply"),
      // persistentcoordframe
      QV_NAME(PcfState, "qv.sd.PcfState"),
      QV_NAME(PcfData, "qv.sd.PcfData"),
      QV_NAME(Pcf, "qv.sd.Pcf"),
      QV_NAME(QVPersistentCoordinateFrameRequestAll,
              "qv.sd.QVPersistentCoordinateFrameRequestAll"),
      QV_NAME(QVPersistentCoordinateFrameRequestAll_Reply,
              "qv.sd.QVPersistentCoordinateFrameRequestAll.Reply"),
      // graphics
      QV_NAME(Options, "qv.sd.Options"),
      QV_NAME(FrameParams, "qv.sd.FrameParams"),
      QV_NAME(RenderTarget, "qv.sd.RenderTarget"),
      QV_NAME(RenderBufferInfo, "qv.sd.RenderBufferInfo"),
      QV_NAME(RenderTargetsInfo, "qv.sd.RenderTargetsInfo"),
      QV_NAME(ClipExtentsInfo, "qv.sd.ClipExtentsInfo"),
      QV_NAME(ClipExtentsInfoArray, "qv.sd.ClipExtentsInfoArray"),
      QV_NAME(VirtualCameraInfo, "qv.sd.VirtualCameraInfo"),
      QV_NAME(VirtualCameraInfoArray, "qv.sd.VirtualCameraInfoArray"),
      QV_NAME(CreateClient, "qv.sd.CreateClient"),
      QV_NAME(CreateClient_Reply, "qv.sd.CreateClient.Reply"),
      QV_NAME(DestroyClient, "qv.sd.DestroyClient"),
      QV_NAME(DestroyClient_Reply, "qv.sd.DestroyClient.Reply"),
      QV_NAME(GetRenderTargets, "qv.sd.GetRenderTargets"),
      QV_NAME(GetRenderTargets_Reply, "qv.sd.GetRenderTargets.Reply"),
      QV_NAME(GetClipExtents, "qv.sd.GetClipExtents"),
      QV_NAME(GetClipExtents_Reply, "qv.sd.GetClipExtents.Reply"),
      QV_NAME(SetFrameTimingHint, "qv.sd.SetFrameTimingHint"),
      QV_NAME(SetFrameTimingHint_Reply, "qv.sd.SetFrameTimingHint.Reply"),
      QV_NAME(StartNewContract, "qv.sd.StartNewContract"),
      QV_NAME(StartNewContract_Reply, "qv.sd.StartNewContract.Reply"),
      // resourcesharingservice
      QV_NAME(rss::Codec, "qv.rss.Codec"),
      QV_NAME(rss::DefaultResourceSerializerInfo, "qv.rss.DefaultResourceSerializerInfo"),
      QV_NAME(rss::CodecResourceSerializerInfo, "qv.rss.CodecResourceSerializerInfo"),
      QV_NAME(rss::GPUResourceSerializerInfo, "qv.rss.GPUResourceSerializerInfo"),
      QV_NAME(rss::ResourceMemoryInfo, "qv.rss.ResourceMemoryInfo"),
      QV_NAME(rss::ResourceSerializer, "qv.rss.ResourceSerializer"),
      QV_NAME(rss::ResourceSharingConfig, "qv.rss.ResourceSharingConfig"),
      QV_NAME(rss::ContractInfo, "qv.rss.ContractInfo"),
      QV_NAME(rss::ResourceContext, "qv.rss.ResourceContext"),
      QV_NAME(rss::SurfaceInformation, "qv.rss.SurfaceInformation"),
      QV_NAME(rss::SharedResource, "qv.rss.SharedResource"),
      QV_NAME(rss::ResourcePackage, "qv.rss.ResourcePackage"),
      QV_NAME(rss::SerializationResult, "qv.rss.SerializationResult"),
      // bufferdescriptors
      QV_NAME(bd::FrameBufferDescriptor, "qv.bd.FrameBufferDescriptor"),
      QV_NAME(bd::DataArrayStream, "qv.bd.DataArrayStream"),
      QV_NAME(bd::DataArray, "qv.bd.DataArray"),
      QV_NAME(bd::DataArrayDescriptor, "qv.bd.DataArrayDescriptor"),
      QV_NAME(bd::PlanesBufferDescriptor, "qv.bd.PlanesBufferDescriptor"),
      QV_NAME(bd::ImageTrackerTargetDescriptor, "qv.bd.ImageTrackerTargetDescriptor"),
      QV_NAME(bd::ManualSharedMemorySyncBufferDescriptor,
              "qv.bd.ManualSharedMemorySyncBufferDescriptor"),
      QV_NAME(bd::RawBufferDescriptor, "qv.bd.RawBufferDescriptor"),
      QV_NAME(bd::BufferDescriptor, "qv.bd.BufferDescriptor"),
      // handtracking
      QV_NAME(QVHandTrackingHandState, "qv.sd.QVHandTrackingHandState"),
      QV_NAME(QVHandTrackingData, "qv.sd.QVHandTrackingData"),
      QV_NAME(QVKeyPointState, "qv.sd.QVKeyPointState"),
      QV_NAME(QVHandTrackingStaticData, "qv.sd.QVHandTrackingStaticData"),
      QV_NAME(QVHandTrackingConfiguration, "qv.sd.QVHandTrackingConfiguration"),
      QV_NAME(QVHandTrackingCreate, "qv.sd.QVHandTrackingCreate"),
      QV_NAME(QVHandTrackingCreate_Reply, "qv.sd.QVHandTrackingCreate.Reply"),
      QV_NAME(QVHandTrackingDestroy, "qv.sd.QVHandTrackingDestroy"),
      QV_NAME(QVHandTrackingDestroy_Reply, "qv.sd.QVHandTrackingDestroy.Reply"),
      QV_NAME(QVHandTrackingGetData, "qv.sd.QVHandTrackingGetData"),
      QV_NAME(QVHandTrackingGetData_Reply, "qv.sd.QVHandTrackingGetData.Reply"),
      QV_NAME(QVHandTrackingGetStaticData, "qv.sd.QVHandTrackingGetStaticData"),
      QV_NAME(QVHandTrackingGetStaticData_Reply, "qv.sd.QVHandTrackingGetStaticData.Reply"),
      QV_NAME(QVHandTrackingSetConfiguration, "qv.sd.QVHandTrackingSetConfiguration"),
      QV_NAME(QVHandTrackingSetConfiguration_Reply,
              "qv.sd.QVHandTrackingSetConfiguration.Reply"),
      QV_NAME(QVHandTrackingGetConfiguration, "qv.sd.QVHandTrackingGetConfiguration"),
      QV_NAME(QVHandTrackingGetConfiguration_Reply,
              "qv.sd.QVHandTrackingGetConfiguration.Reply"),
      // raycast
      QV_NAME(QVRaycastQuery, "qv.sd.QVRaycastQuery"),
      QV_NAME(QVRaycastResult, "qv.sd.QVRaycastResult"),
      QV_NAME(QVRaycastRequest, "qv.sd.QVRaycastRequest"),
      QV_NAME(QVRaycastRequest_Reply, "qv.sd.QVRaycastRequest.Reply"),
      QV_NAME(QVRaycastGetResult, "qv.sd.QVRaycastGetResult"),
      QV_NAME(QVRaycastGetResult_Reply, "qv.sd.QVRaycastGetResult.Reply"),
      // input
      QV_NAME(QVInputControllerTouchpadGesture, "qv.sd.QVInputControllerTouchpadGesture"),
      QV_NAME(QVInputHandGesture, "qv.sd.QVInputHandGesture"),
      QV_NAME(QVInputControllerState, "qv.sd.QVInputControllerState"),
      QV_NAME(QVInputControllerState_Controller, "qv.sd.QVInputControllerState.Controller"),
      QV_NAME(QVInputStartControllerFeedbackPatternLED,
              "qv.sd.QVInputStartControllerFeedbackPatternLED"),
      QV_NAME(QVInputStartControllerFeedbackPatternLED_Reply,
              "qv.sd.QVInputStartControllerFeedbackPatternLED.Reply"),
      QV_NAME(QVInputStartControllerFeedbackPatternEffectLED,
              "qv.sd.QVInputStartControllerFeedbackPatternEffectLED"),
      QV_NAME(QVInputStartControllerFeedbackPatternEffectLED_Reply,
              "qv.sd.QVInputStartControllerFeedbackPatternEffectLED.Reply"),
      QV_NAME(QVInputStartControllerFeedbackPatternVibe,
              "qv.sd.QVInputStartControllerFeedbackPatternVibe"),
      QV_NAME(QVInputStartControllerFeedbackPatternVibe_Reply,
              "qv.sd.QVInputStartControllerFeedbackPatternVibe.Reply"),
      QV_NAME(QVControllerStream, "qv.sd.QVControllerStream"),
      QV_NAME(QVControllerState, "qv.sd.QVControllerState"),
      QV_NAME(QVControllerSystemState, "qv.sd.QVControllerSystemState"),
      // meshing2
      QV_NAME(QVMeshingSettings, "qv.sd.QVMeshingSettings"),
      QV_NAME(QVMeshingExtents, "qv.sd.QVMeshingExtents"),
      QV_NAME(QVMeshingBlockRequest, "qv.sd.QVMeshingBlockRequest"),
      QV_NAME(QVMeshingVirtualCameraBufferInfo, "qv.sd.QVMeshingVirtualCameraBufferInfo"),
      QV_NAME(QVMeshingCreateClient, "qv.sd.QVMeshingCreateClient"),
      QV_NAME(QVMeshingCreateClient_Reply, "qv.sd.QVMeshingCreateClient.Reply"),
      QV_NAME(QVMeshingDestroyClient, "qv.sd.QVMeshingDestroyClient"),
      QV_NAME(QVMeshingDestroyClient_Reply, "qv.sd.QVMeshingDestroyClient.Reply"),
      QV_NAME(QVMeshingUpdateSettings, "qv.sd.QVMeshingUpdateSettings"),
      QV_NAME(QVMeshingUpdateSettings_Reply, "qv.sd.QVMeshingUpdateSettings.Reply"),
      QV_NAME(QVMeshingRequestMeshInfo, "qv.sd.QVMeshingRequestMeshInfo"),
      QV_NAME(QVMeshingRequestMeshInfo_Reply, "qv.sd.QVMeshingRequestMeshInfo.Reply"),
      QV_NAME(QVMeshingRequestMesh, "qv.sd.QVMeshingRequestMesh"),
      QV_NAME(QVMeshingRequestMesh_Reply, "qv.sd.QVMeshingRequestMesh.Reply"),
      // imagetracking
      QV_NAME(QVImageTrackerSettings, "qv.sd.QVImageTrackerSettings"),
      QV_NAME(QVImageTrackerTargetSettings, "qv.sd.QVImageTrackerTargetSettings"),
      QV_NAME(QVImageTrackerTargetStaticData, "qv.sd.QVImageTrackerTargetStaticData"),
      QV_NAME(QVImageTrackerTargetResult, "qv.sd.QVImageTrackerTargetResult"),
      QV_NAME(QVImageTrackerInitSettings, "qv.sd.QVImageTrackerInitSettings"),
      QV_NAME(QVImageTrackerInitSettings_Reply, "qv.sd.QVImageTrackerInitSettings.Reply"),
      QV_NAME(QVImageTrackerCreate, "qv.sd.QVImageTrackerCreate"),
      QV_NAME(QVImageTrackerCreate_Reply, "qv.sd.QVImageTrackerCreate.Reply"),
      QV_NAME(QVImageTrackerUpdateSettings, "qv.sd.QVImageTrackerUpdateSettings"),
      QV_NAME(QVImageTrackerUpdateSettings_Reply, "qv.sd.QVImageTrackerUpdateSettings.Reply"),
      QV_NAME(QVImageTrackerDestroy, "qv.sd.QVImageTrackerDestroy"),
      QV_NAME(QVImageTrackerDestroy_Reply, "qv.sd.QVImageTrackerDestroy.Reply"),
      QV_NAME(QVImageTrackerAddTargetFromImageFile,
              "qv.sd.QVImageTrackerAddTargetFromImageFile"),
      QV_NAME(QVImageTrackerAddTargetFromImageFile_Reply,
              "qv.sd.QVImageTrackerAddTargetFromImageFile.Reply"),
      QV_NAME(QVImageTrackerAddTargetFromArray, "qv.sd.QVImageTrackerAddTargetFromArray"),
      QV_NAME(QVImageTrackerAddTargetFromArray_Reply,
              "qv.sd.QVImageTrackerAddTargetFromArray.Reply"),
      QV_NAME(QVImageTrackerRemoveTarget, "qv.sd.QVImageTrackerRemoveTarget"),
      QV_NAME(QVImageTrackerRemoveTarget_Reply, "qv.sd.QVImageTrackerRemoveTarget.Reply"),
      QV_NAME(QVImageTrackerUpdateTargetSettings, "qv.sd.QVImageTrackerUpdateTargetSettings"),
      QV_NAME(QVImageTrackerUpdateTargetSettings_Reply,
              "qv.sd.QVImageTrackerUpdateTargetSettings.Reply"),
      QV_NAME(QVImageTrackerGetTargetStaticData, "qv.sd.QVImageTrackerGetTargetStaticData"),
      QV_NAME(QVImageTrackerGetTargetStaticData_Reply,
              "qv.sd.QVImageTrackerGetTargetStaticData.Reply"),
      QV_NAME(QVImageTrackerGetTargetResult, "qv.sd.QVImageTrackerGetTargetResult"),
      QV_NAME(QVImageTrackerGetTargetResult_Reply,
              "qv.sd.QVImageTrackerGetTargetResult.Reply"),
  };
  // Returning a reference is sound only because the vector is static and outlives the call. If it
  // became an ordinary local, the caller would walk a destroyed table, so dropping the static
  // keyword also means returning by value. The const reference keeps callers from adding or
  // changing rows, which matters because each later call hands out this same object and would see
  // the change.
  return entries;
}

#undef QV_NAME

// Fails when a generated class and its listed name disagree, whichever side changed. If rss::Codec
// were generated from a schema whose package is qv.sd, it would report "qv.sd.Codec" and miss its
// row; if a reply were moved out of its request to the top level, the point before Reply would
// vanish from its name. Such a name can matter to code that picks a message type by its text, so a
// mismatch deserves a look at the schema before the row is edited to match. Nothing is encoded or
// decoded here, so fields and their numbers are outside what this test shows.
TEST(PlatformTypeNames, EveryRecordCarriesItsFullName) {
  // Each row is asked for its name twice: through the default instance, and through a new object
  // made from it by the virtual New(), which shows that a message created with only the base
  // interface known keeps its real type. The comparison is by text, not by pointer. The checks do
  // not stop at the first failure, so one run reports all the wrong rows. A row copied whole fails
  // only the "listed twice" check, whereas a reply row that was given its request's name fails the
  // name checks as well as the repeat check.
  qv::prototest::CheckTypeNames(AllPlatformRecords());
}

}  // namespace
