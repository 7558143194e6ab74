// Minimal declarations of the OpenVR driver interface subset this project uses,
// following OpenVR SDK 2.12.1 (openvr_driver.h) but for one later 2.12.x change:
// k_InterfaceVersions names IVRIPCResourceManagerClient_003 where 2.12.1 has _001.
// Written from the published binary interface (slot orders, record layouts, enum
// values); names follow the SDK so the same sources build against the official
// header when OPENVR_INCLUDE_DIR points at it.
#pragma once

// Tells these declarations from the official header, for the tests.
#define ZOLVIK_OWN_OPENVR_DECLARATIONS 1

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
// Applied to the VR* accessor functions near the end of the header. The virtual methods carry no
// such mark, so they use the compiler's default convention for member functions, and both sides of
// the interface have to agree on that.
#define VR_CALLTYPE __cdecl
#else
#define VR_CALLTYPE
#endif

// C linkage keeps an exported name unmangled, which a lookup by plain string, such as the one for
// HmdDriverFactory, depends on.
#define VR_INTERFACE extern "C"

namespace vr {

// These handles are plain integer aliases, not distinct types: the compiler accepts a component
// handle where a container handle is expected. A DriverHandle_t is itself a container handle, so
// it can be passed wherever a PropertyContainerHandle_t is taken.
typedef uint64_t PropertyContainerHandle_t;
typedef PropertyContainerHandle_t DriverHandle_t;
typedef uint64_t VRInputComponentHandle_t;
typedef uint32_t TrackedDeviceIndex_t;
typedef uint32_t PropertyTypeTag_t;
typedef uint32_t DriverId_t;

// All bits set, because 0 is a real device index. A zeroed index variable therefore means the
// headset, not "no device".
static const uint32_t k_unTrackedDeviceIndexInvalid = 0xFFFFFFFF;
static const uint32_t k_unTrackedDeviceIndex_Hmd = 0;
// A count, not an index: usable indices run from 0 to 63.
static const uint32_t k_unMaxTrackedDeviceCount = 64;
static const uint32_t k_unMaxPropertyStringSize = 32768;
// Containers differ from device indices here: for them 0 does mean "none".
static const PropertyContainerHandle_t k_ulInvalidPropertyContainer = 0;

// A tag travels beside an untyped buffer in PropertyWrite_t and PropertyRead_t and tells the
// receiver how to interpret the bytes. It has to match both the buffer and the type suffix of the
// property name, for example k_unInt32PropertyTag with Prop_ControllerRoleHint_Int32.
static const PropertyTypeTag_t k_unInvalidPropertyTag = 0;
static const PropertyTypeTag_t k_unFloatPropertyTag = 1;
static const PropertyTypeTag_t k_unInt32PropertyTag = 2;
static const PropertyTypeTag_t k_unUint64PropertyTag = 3;
static const PropertyTypeTag_t k_unBoolPropertyTag = 4;
static const PropertyTypeTag_t k_unStringPropertyTag = 5;
static const PropertyTypeTag_t k_unErrorPropertyTag = 6;
static const PropertyTypeTag_t k_unDoublePropertyTag = 7;
static const PropertyTypeTag_t k_unHmdMatrix34PropertyTag = 20;
static const PropertyTypeTag_t k_unHmdMatrix44PropertyTag = 21;
static const PropertyTypeTag_t k_unHmdVector3PropertyTag = 22;
static const PropertyTypeTag_t k_unHmdVector4PropertyTag = 23;
static const PropertyTypeTag_t k_unHmdVector2PropertyTag = 24;
static const PropertyTypeTag_t k_unHmdQuadPropertyTag = 25;
static const PropertyTypeTag_t k_unHiddenAreaPropertyTag = 30;
static const PropertyTypeTag_t k_unPathHandleInfoTag = 31;
static const PropertyTypeTag_t k_unActionPropertyTag = 32;
static const PropertyTypeTag_t k_unInputValuePropertyTag = 33;
static const PropertyTypeTag_t k_unWildcardPropertyTag = 34;
static const PropertyTypeTag_t k_unHapticVibrationPropertyTag = 35;
static const PropertyTypeTag_t k_unSkeletonPropertyTag = 36;
static const PropertyTypeTag_t k_unSpatialAnchorPosePropertyTag = 40;
static const PropertyTypeTag_t k_unJsonPropertyTag = 41;
static const PropertyTypeTag_t k_unActiveActionSetPropertyTag = 42;

// The numbers are spelled out because they cross the binary boundary as integers, and the gaps are
// values not declared here. A code received from the other side may therefore match no enumerator.
enum EVRInitError {
    VRInitError_None = 0,
    VRInitError_Unknown = 1,
    VRInitError_Init_FactoryNotFound = 104,
    VRInitError_Init_InterfaceNotFound = 105,
    VRInitError_Init_InvalidInterface = 106,
    VRInitError_Init_HmdNotFound = 108,
    VRInitError_Init_NotInitialized = 109,
    VRInitError_Init_Internal = 124,
    VRInitError_Driver_Failed = 200,
    VRInitError_Driver_Unknown = 201,
    VRInitError_Driver_NotLoaded = 203,
    VRInitError_Driver_TrackedDeviceInterfaceUnknown = 209,
};

enum ETrackedDeviceClass {
    TrackedDeviceClass_Invalid = 0,
    TrackedDeviceClass_HMD = 1,
    TrackedDeviceClass_Controller = 2,
    TrackedDeviceClass_GenericTracker = 3,
    TrackedDeviceClass_TrackingReference = 4,
    TrackedDeviceClass_DisplayRedirect = 5,
    // One past the last class, so a loop over classes uses it as an exclusive bound.
    TrackedDeviceClass_Max = 6,
};

enum ETrackedControllerRole {
    TrackedControllerRole_Invalid = 0,
    TrackedControllerRole_LeftHand = 1,
    TrackedControllerRole_RightHand = 2,
    TrackedControllerRole_OptOut = 3,
    TrackedControllerRole_Treadmill = 4,
    TrackedControllerRole_Stylus = 5,
    // Equal to the last role, Stylus, not one past it as in ETrackedDeviceClass. A loop over roles
    // has to include this value or it skips Stylus.
    TrackedControllerRole_Max = 5,
};

// Starts at 1, so a zero-filled DriverPose_t holds a result that matches no enumerator. Set the
// field explicitly.
enum ETrackingResult {
    TrackingResult_Uninitialized = 1,
    TrackingResult_Calibrating_InProgress = 100,
    TrackingResult_Calibrating_OutOfRange = 101,
    TrackingResult_Running_OK = 200,
    TrackingResult_Running_OutOfRange = 201,
    TrackingResult_Fallback_RotationOnly = 300,
};

// The suffix of each property name gives its data type and so decides the setter: _String goes
// with SetStringProperty, _Bool with SetBoolProperty and _Int32 with SetInt32Property.
enum ETrackedDeviceProperty {
    Prop_Invalid = 0,
    Prop_TrackingSystemName_String = 1000,
    Prop_ModelNumber_String = 1001,
    Prop_SerialNumber_String = 1002,
    Prop_RenderModelName_String = 1003,
    Prop_ManufacturerName_String = 1005,
    Prop_DeviceIsWireless_Bool = 1010,
    Prop_DeviceIsCharging_Bool = 1011,
    Prop_DeviceProvidesBatteryStatus_Bool = 1026,
    Prop_DeviceCanPowerOff_Bool = 1027,
    Prop_InputProfilePath_String = 1037,
    Prop_ControllerRoleHint_Int32 = 3007,
    Prop_ControllerType_String = 7000,
};

enum ETrackedPropertyError {
    TrackedProp_Success = 0,
    TrackedProp_WrongDataType = 1,
    TrackedProp_WrongDeviceClass = 2,
    TrackedProp_BufferTooSmall = 3,
    TrackedProp_UnknownProperty = 4,
    TrackedProp_InvalidDevice = 5,
    TrackedProp_CouldNotContactServer = 6,
    TrackedProp_ValueNotProvidedByDevice = 7,
    TrackedProp_StringExceedsMaximumLength = 8,
    TrackedProp_NotYetAvailable = 9,
    TrackedProp_PermissionDenied = 10,
    TrackedProp_InvalidOperation = 11,
    TrackedProp_CannotWriteToWildcards = 12,
    TrackedProp_IPCReadFailure = 13,
    TrackedProp_OutOfMemory = 14,
    TrackedProp_InvalidContainer = 15,
};

// Chooses how a PropertyWrite_t entry is read: Set stores the buffer, Erase removes the value and
// SetError stores an error code in its place. CVRPropertyHelpers sends Set.
enum EPropertyWriteType {
    PropertyWrite_Set = 0,
    PropertyWrite_Erase = 1,
    PropertyWrite_SetError = 2,
};

enum EVRInputError {
    VRInputError_None = 0,
    VRInputError_NameNotFound = 1,
    VRInputError_WrongType = 2,
    VRInputError_InvalidHandle = 3,
    VRInputError_InvalidParam = 4,
    VRInputError_NoSteam = 5,
    VRInputError_MaxCapacityReached = 6,
    VRInputError_IPCError = 7,
    VRInputError_NoActiveActionSet = 8,
    VRInputError_InvalidDevice = 9,
    VRInputError_InvalidSkeleton = 10,
    VRInputError_InvalidBoneCount = 11,
    VRInputError_InvalidCompressedData = 12,
    VRInputError_NoData = 13,
    VRInputError_BufferTooSmall = 14,
    VRInputError_MismatchedActionManifest = 15,
    VRInputError_MissingSkeletonData = 16,
    VRInputError_InvalidBoneIndex = 17,
    VRInputError_InvalidPriority = 18,
    VRInputError_PermissionDenied = 19,
    VRInputError_InvalidRenderModel = 20,
};

enum EVRScalarType {
    VRScalarType_Absolute = 0,
    VRScalarType_Relative = 1,
};

// One-sided inputs such as triggers span 0 to 1, two-sided ones such as joystick axes span -1 to
// 1.
enum EVRScalarUnits {
    VRScalarUnits_NormalizedOneSided = 0,
    VRScalarUnits_NormalizedTwoSided = 1,
};

enum EVRSettingsError {
    VRSettingsError_None = 0,
    VRSettingsError_IPCFailed = 1,
    VRSettingsError_WriteFailed = 2,
    VRSettingsError_ReadFailed = 3,
    VRSettingsError_JsonParseFailed = 4,
    VRSettingsError_UnsetSettingHasNoDefault = 5,
    VRSettingsError_AccessDenied = 6,
};

enum EVRSkeletalTrackingLevel {
    VRSkeletalTracking_Estimated = 0,
    VRSkeletalTracking_Partial = 1,
    VRSkeletalTracking_Full = 2,
};

enum EVRSkeletalMotionRange {
    VRSkeletalMotionRange_WithController = 0,
    VRSkeletalMotionRange_WithoutController = 1,
};

// Only ever passed by value; no member is needed here.
enum EVREventType {
    // Gives the type a name for the signature of VendorSpecificEvent; other event numbers need a
    // cast.
    VREvent_None = 0,
};

// The scalar part w comes first, so the positional initializer for "no rotation" is {1, 0, 0, 0}.
// Four zeros are not a valid rotation.
struct HmdQuaternion_t {
    double w, x, y, z;
};

struct HmdVector3d_t {
    double v[3];
};

// Crosses the binary boundary as raw memory, so neither order nor types may change. The leading
// members are 34 doubles, 34 * 8 = 272 bytes; the 4-byte result and four 1-byte flags bring the
// total to 280 with no padding.
struct DriverPose_t {
    double poseTimeOffset;
    // This rotation and the driver-from-head one below need w = 1 even when no offset is wanted.
    // Value-initializing the struct leaves w at 0, which is no rotation at all.
    HmdQuaternion_t qWorldFromDriverRotation;
    double vecWorldFromDriverTranslation[3];
    HmdQuaternion_t qDriverFromHeadRotation;
    double vecDriverFromHeadTranslation[3];
    double vecPosition[3];
    double vecVelocity[3];
    double vecAcceleration[3];
    HmdQuaternion_t qRotation;
    double vecAngularVelocity[3];
    double vecAngularAcceleration[3];
    ETrackingResult result;
    // The four flags fill bytes 276 to 279 exactly and end the struct on a multiple of 8. A fifth
    // bool would grow it to 288 bytes.
    bool poseIsValid;
    bool willDriftInYaw;
    bool shouldApplyHeadModel;
    bool deviceIsConnected;
};

// One entry of a write batch: the caller fills in the request, and the host reports the outcome
// for that entry in eError.
struct PropertyWrite_t {
    ETrackedDeviceProperty prop;
    EPropertyWriteType writeType;
    // The error to store when writeType is PropertyWrite_SetError.
    ETrackedPropertyError eSetError;
    // Not const although a write reads from it, which is why SetStringProperty has to cast const
    // away.
    void *pvBuffer;
    uint32_t unBufferSize;
    PropertyTypeTag_t unTag;
    ETrackedPropertyError eError;
};

// One entry of a read batch. Here the caller supplies pvBuffer and its capacity, while the tag,
// required size and error come back from the host.
struct PropertyRead_t {
    ETrackedDeviceProperty prop;
    void *pvBuffer;
    uint32_t unBufferSize;
    PropertyTypeTag_t unTag;
    // After TrackedProp_BufferTooSmall this gives the size to allocate before trying again.
    uint32_t unRequiredBufferSize;
    ETrackedPropertyError eError;
};

// The checks below turn an accidental layout change into a build error; without them the two sides
// would silently read each other's fields at wrong offsets.
static_assert(sizeof(HmdQuaternion_t) == 32, "HmdQuaternion_t layout");
// The same size is passed at run time as unPoseStructSize in TrackedDevicePoseUpdated.
static_assert(sizeof(DriverPose_t) == 280, "DriverPose_t layout");
static_assert(offsetof(DriverPose_t, qWorldFromDriverRotation) == 8, "DriverPose_t layout");
static_assert(offsetof(DriverPose_t, vecWorldFromDriverTranslation) == 40, "DriverPose_t layout");
static_assert(offsetof(DriverPose_t, qDriverFromHeadRotation) == 64, "DriverPose_t layout");
static_assert(offsetof(DriverPose_t, vecDriverFromHeadTranslation) == 96, "DriverPose_t layout");
static_assert(offsetof(DriverPose_t, vecPosition) == 120, "DriverPose_t layout");
static_assert(offsetof(DriverPose_t, vecVelocity) == 144, "DriverPose_t layout");
static_assert(offsetof(DriverPose_t, vecAcceleration) == 168, "DriverPose_t layout");
static_assert(offsetof(DriverPose_t, qRotation) == 192, "DriverPose_t layout");
static_assert(offsetof(DriverPose_t, vecAngularVelocity) == 224, "DriverPose_t layout");
static_assert(offsetof(DriverPose_t, vecAngularAcceleration) == 248, "DriverPose_t layout");
static_assert(offsetof(DriverPose_t, result) == 272, "DriverPose_t layout");
static_assert(offsetof(DriverPose_t, poseIsValid) == 276, "DriverPose_t layout");
static_assert(offsetof(DriverPose_t, deviceIsConnected) == 279, "DriverPose_t layout");
// Three 4-byte enums end at 12, and 4 bytes of padding align the pointer to 16. Size and tag
// follow at 24 and 28, eError at 32, and tail padding rounds 36 up to 40. With 4-byte pointers
// pvBuffer would land at 12, so these checks also restrict the header to 64-bit builds.
static_assert(sizeof(PropertyWrite_t) == 40, "PropertyWrite_t layout");
static_assert(offsetof(PropertyWrite_t, eSetError) == 8, "PropertyWrite_t layout");
static_assert(offsetof(PropertyWrite_t, pvBuffer) == 16, "PropertyWrite_t layout");
static_assert(offsetof(PropertyWrite_t, unBufferSize) == 24, "PropertyWrite_t layout");
static_assert(offsetof(PropertyWrite_t, unTag) == 28, "PropertyWrite_t layout");
static_assert(offsetof(PropertyWrite_t, eError) == 32, "PropertyWrite_t layout");
// With one leading enum the pointer sits at 8 after 4 bytes of padding; the four 4-byte fields
// after it fill 16 to 31, so there is no tail padding.
static_assert(sizeof(PropertyRead_t) == 32, "PropertyRead_t layout");
static_assert(offsetof(PropertyRead_t, pvBuffer) == 8, "PropertyRead_t layout");
static_assert(offsetof(PropertyRead_t, eError) == 28, "PropertyRead_t layout");

// Seen only behind pointers and references.
struct VREvent_Data_t;
// Incomplete here, so sizeof(VREvent_t) does not compile. Code that calls PollNextEvent needs a
// full definition to supply both the buffer and its size.
struct VREvent_t;
struct TrackedDevicePose_t;
struct Compositor_FrameTiming;
struct HmdMatrix34_t;
struct HmdRect2_t;
struct VRBoneTransform_t;

// The interfaces have no virtual destructor: adding one would shift every slot.
// A protected non-virtual destructor keeps deletion through them impossible.

class IVRDriverContext {
public:
    // The result is untyped: it must be cast to exactly the interface that the version string
    // names, since nothing checks the match. Declaration order fixes the vtable slots in this and
    // the other interfaces, so methods must not be reordered, inserted or removed.
    virtual void *GetGenericInterface(const char *pchInterfaceVersion, EVRInitError *peError = nullptr) = 0;
    virtual DriverHandle_t GetDriverHandle() = 0;

protected:
    ~IVRDriverContext() = default;
};

// Implemented by the driver and called by the host. The driver passes such an object to
// TrackedDeviceAdded and learns its device index later, through Activate, so work that needs the
// index or the property container belongs there.
class ITrackedDeviceServerDriver {
public:
    virtual EVRInitError Activate(uint32_t unObjectId) = 0;
    virtual void Deactivate() = 0;
    virtual void EnterStandby() = 0;
    // The name includes a version, as in "IVRDisplayComponent_003". A device without the requested
    // component returns null.
    virtual void *GetComponent(const char *pchComponentNameAndVersion) = 0;
    // The reply goes into the caller's buffer, and unResponseBufferSize has to cover the
    // terminating null as well.
    virtual void DebugRequest(const char *pchRequest, char *pchResponseBuffer, uint32_t unResponseBufferSize) = 0;
    // Returns 280 bytes by value, so caller and implementation must agree on the layout checked
    // above.
    virtual DriverPose_t GetPose() = 0;

protected:
    ~ITrackedDeviceServerDriver() = default;
};
// Names the exact slot layout of the class above. The same text is written out again in
// k_InterfaceVersions, so a version change has to touch the class, this constant and that list
// together.
static const char *const ITrackedDeviceServerDriver_Version = "ITrackedDeviceServerDriver_005";

// The driver's entry object, obtained from HmdDriverFactory. Init comes first and hands over the
// context, RunFrame is then called repeatedly, and Cleanup ends the use of that context.
class IServerTrackedDeviceProvider {
public:
    virtual EVRInitError Init(IVRDriverContext *pDriverContext) = 0;
    virtual void Cleanup() = 0;
    // Returns an array that ends in a null pointer, since no length is passed; k_InterfaceVersions
    // has this shape.
    virtual const char *const *GetInterfaceVersions() = 0;
    virtual void RunFrame() = 0;
    virtual bool ShouldBlockStandbyMode() = 0;
    virtual void EnterStandby() = 0;
    virtual void LeaveStandby() = 0;

protected:
    ~IServerTrackedDeviceProvider() = default;
};
static const char *const IServerTrackedDeviceProvider_Version = "IServerTrackedDeviceProvider_004";

class IVRServerDriverHost {
public:
    // Registers a device by serial number. The host keeps using pDriver afterwards, so the object
    // has to outlive this call; a local variable would not do.
    virtual bool TrackedDeviceAdded(const char *pchDeviceSerialNumber, ETrackedDeviceClass eDeviceClass,
                                    ITrackedDeviceServerDriver *pDriver) = 0;
    // Pass sizeof(DriverPose_t) as the last argument; it tells the host which struct layout the
    // caller was built with.
    virtual void TrackedDevicePoseUpdated(uint32_t unWhichDevice, const DriverPose_t &newPose,
                                          uint32_t unPoseStructSize) = 0;
    virtual void VsyncEvent(double vsyncTimeOffsetSeconds) = 0;
    virtual void VendorSpecificEvent(uint32_t unWhichDevice, EVREventType eventType, const VREvent_Data_t &eventData,
                                     double eventTimeOffset) = 0;
    virtual bool IsExiting() = 0;
    // Returns false when no event is waiting, so callers drain the queue in a loop.
    virtual bool PollNextEvent(VREvent_t *pEvent, uint32_t uncbVREvent) = 0;
    virtual void GetRawTrackedDevicePoses(float fPredictedSecondsFromNow, TrackedDevicePose_t *pTrackedDevicePoseArray,
                                          uint32_t unTrackedDevicePoseArrayCount) = 0;
    virtual void RequestRestart(const char *pchLocalizedReason, const char *pchExecutableToStart,
                                const char *pchArguments, const char *pchWorkingDirectory) = 0;
    virtual uint32_t GetFrameTimings(Compositor_FrameTiming *pTiming, uint32_t nFrames) = 0;
    virtual void SetDisplayEyeToHead(uint32_t unWhichDevice, const HmdMatrix34_t &eyeToHeadLeft,
                                     const HmdMatrix34_t &eyeToHeadRight) = 0;
    virtual void SetDisplayProjectionRaw(uint32_t unWhichDevice, const HmdRect2_t &eyeLeft,
                                         const HmdRect2_t &eyeRight) = 0;
    virtual void SetRecommendedRenderTargetSize(uint32_t unWhichDevice, uint32_t nWidth, uint32_t nHeight) = 0;

protected:
    ~IVRServerDriverHost() = default;
};
static const char *const IVRServerDriverHost_Version = "IVRServerDriverHost_006";

class IVRProperties {
public:
    // pBatch points to unBatchEntryCount consecutive entries, and each one carries its own eError
    // besides the overall return value.
    virtual ETrackedPropertyError ReadPropertyBatch(PropertyContainerHandle_t ulContainerHandle, PropertyRead_t *pBatch,
                                                    uint32_t unBatchEntryCount) = 0;
    virtual ETrackedPropertyError WritePropertyBatch(PropertyContainerHandle_t ulContainerHandle,
                                                     PropertyWrite_t *pBatch, uint32_t unBatchEntryCount) = 0;
    virtual const char *GetPropErrorNameFromEnum(ETrackedPropertyError error) = 0;
    // Turns the index received in Activate into the container that property writes and input
    // component creation take.
    virtual PropertyContainerHandle_t TrackedDeviceToPropertyContainer(TrackedDeviceIndex_t nDevice) = 0;

protected:
    ~IVRProperties() = default;
};
static const char *const IVRProperties_Version = "IVRProperties_001";

// Input works in two phases: a Create call registers a named component in a device's container and
// stores a handle through pHandle, then Update calls refer to that handle. Keep the handles for as
// long as the device reports input.
class IVRDriverInput {
public:
    virtual EVRInputError CreateBooleanComponent(PropertyContainerHandle_t ulContainer, const char *pchName,
                                                 VRInputComponentHandle_t *pHandle) = 0;
    // The offset is in seconds relative to now, so an input that happened 10 ms ago is reported
    // with -0.01.
    virtual EVRInputError UpdateBooleanComponent(VRInputComponentHandle_t ulComponent, bool bNewValue,
                                                 double fTimeOffset) = 0;
    virtual EVRInputError CreateScalarComponent(PropertyContainerHandle_t ulContainer, const char *pchName,
                                                VRInputComponentHandle_t *pHandle, EVRScalarType eType,
                                                EVRScalarUnits eUnits) = 0;
    virtual EVRInputError UpdateScalarComponent(VRInputComponentHandle_t ulComponent, float fNewValue,
                                                double fTimeOffset) = 0;
    virtual EVRInputError CreateHapticComponent(PropertyContainerHandle_t ulContainer, const char *pchName,
                                                VRInputComponentHandle_t *pHandle) = 0;
    virtual EVRInputError CreateSkeletonComponent(PropertyContainerHandle_t ulContainer, const char *pchName,
                                                  const char *pchSkeletonPath, const char *pchBasePosePath,
                                                  EVRSkeletalTrackingLevel eSkeletalTrackingLevel,
                                                  const VRBoneTransform_t *pGripLimitTransforms,
                                                  uint32_t unGripLimitTransformCount,
                                                  VRInputComponentHandle_t *pHandle) = 0;
    virtual EVRInputError UpdateSkeletonComponent(VRInputComponentHandle_t ulComponent,
                                                  EVRSkeletalMotionRange eMotionRange,
                                                  const VRBoneTransform_t *pTransforms, uint32_t unTransformCount) = 0;
    virtual EVRInputError CreatePoseComponent(PropertyContainerHandle_t ulContainer, const char *pchName,
                                              VRInputComponentHandle_t *pHandle) = 0;
    virtual EVRInputError UpdatePoseComponent(VRInputComponentHandle_t ulComponent, const HmdMatrix34_t *pMatPoseOffset,
                                              double fTimeOffset) = 0;

protected:
    ~IVRDriverInput() = default;
};
static const char *const IVRDriverInput_Version = "IVRDriverInput_004";

// Values are addressed by section and key. The error pointer is optional in these methods, and
// passing null drops the error.
class IVRSettings {
public:
    virtual const char *GetSettingsErrorNameFromEnum(EVRSettingsError eError) = 0;
    virtual void SetBool(const char *pchSection, const char *pchSettingsKey, bool bValue,
                         EVRSettingsError *peError = nullptr) = 0;
    virtual void SetInt32(const char *pchSection, const char *pchSettingsKey, int32_t nValue,
                          EVRSettingsError *peError = nullptr) = 0;
    virtual void SetFloat(const char *pchSection, const char *pchSettingsKey, float flValue,
                          EVRSettingsError *peError = nullptr) = 0;
    virtual void SetString(const char *pchSection, const char *pchSettingsKey, const char *pchValue,
                           EVRSettingsError *peError = nullptr) = 0;
    // The return value alone cannot tell a stored false from a failed read; pass peError when the
    // difference matters. The same goes for a 0 from GetInt32 or GetFloat.
    virtual bool GetBool(const char *pchSection, const char *pchSettingsKey, EVRSettingsError *peError = nullptr) = 0;
    virtual int32_t GetInt32(const char *pchSection, const char *pchSettingsKey,
                             EVRSettingsError *peError = nullptr) = 0;
    virtual float GetFloat(const char *pchSection, const char *pchSettingsKey, EVRSettingsError *peError = nullptr) = 0;
    virtual void GetString(const char *pchSection, const char *pchSettingsKey, char *pchValue, uint32_t unValueLen,
                           EVRSettingsError *peError = nullptr) = 0;
    virtual void RemoveSection(const char *pchSection, EVRSettingsError *peError = nullptr) = 0;
    virtual void RemoveKeyInSection(const char *pchSection, const char *pchSettingsKey,
                                    EVRSettingsError *peError = nullptr) = 0;

protected:
    ~IVRSettings() = default;
};
static const char *const IVRSettings_Version = "IVRSettings_003";

class IVRDriverLog {
public:
    virtual void Log(const char *pchLogMessage) = 0;

protected:
    ~IVRDriverLog() = default;
};
static const char *const IVRDriverLog_Version = "IVRDriverLog_001";

class IVRDriverManager {
public:
    // Driver ids are positions in a list, so 0 up to this count minus 1 are the values to pass to
    // GetDriverName and IsEnabled.
    virtual uint32_t GetDriverCount() const = 0;
    virtual uint32_t GetDriverName(DriverId_t nDriver, char *pchValue, uint32_t unBufferSize) = 0;
    virtual DriverHandle_t GetDriverHandle(const char *pchDriverName) = 0;
    virtual bool IsEnabled(DriverId_t nDriver) const = 0;

protected:
    ~IVRDriverManager() = default;
};
static const char *const IVRDriverManager_Version = "IVRDriverManager_001";

class IVRResources {
public:
    virtual uint32_t LoadSharedResource(const char *pchResourceName, char *pchBuffer, uint32_t unBufferLen) = 0;
    virtual uint32_t GetResourceFullPath(const char *pchResourceName, const char *pchResourceTypeDirectory,
                                         char *pchPathBuffer, uint32_t unBufferLen) = 0;

protected:
    ~IVRResources() = default;
};
static const char *const IVRResources_Version = "IVRResources_001";

// The interface versions this build was made against, ending in null.
static const char *const k_InterfaceVersions[] = {
    "IVRSettings_003",
    "ITrackedDeviceServerDriver_005",
    "IVRDisplayComponent_003",
    "IVRDriverDirectModeComponent_009",
    "IVRCameraComponent_003",
    "IServerTrackedDeviceProvider_004",
    "IVRWatchdogProvider_001",
    "IVRVirtualDisplay_002",
    "IVRDriverManager_001",
    "IVRResources_001",
    "IVRCompositorPluginProvider_001",
    "IVRIPCResourceManagerClient_003",
    nullptr,
};

// Wraps the raw properties interface with one-entry writes.
class CVRPropertyHelpers {
public:
    // Borrows the pointer and never frees it. Null is accepted here, and COpenVRDriverContext
    // starts that way, but the methods below dereference it and need it set first.
    explicit CVRPropertyHelpers(IVRProperties *pProperties) : m_pProperties(pProperties) {}

    PropertyContainerHandle_t TrackedDeviceToPropertyContainer(TrackedDeviceIndex_t nDevice) {
        return m_pProperties->TrackedDeviceToPropertyContainer(nDevice);
    }

    // Null is refused before strlen could read through it, and the host is not called in that
    // case.
    ETrackedPropertyError SetStringProperty(PropertyContainerHandle_t ulContainer, ETrackedDeviceProperty prop,
                                            const char *pchNewValue) {
        if (!pchNewValue)
            return TrackedProp_InvalidOperation;
        // The size includes the terminating null: "abc" is sent as 4 bytes and an empty string as
        // 1.
        return SetProperty(ulContainer, prop, const_cast<char *>(pchNewValue),
                           static_cast<uint32_t>(std::strlen(pchNewValue) + 1), k_unStringPropertyTag);
    }

    ETrackedPropertyError SetInt32Property(PropertyContainerHandle_t ulContainer, ETrackedDeviceProperty prop,
                                           int32_t nNewValue) {
        // Passes the address of the parameter itself, which stays valid until SetProperty returns.
        return SetProperty(ulContainer, prop, &nNewValue, sizeof(nNewValue), k_unInt32PropertyTag);
    }

    ETrackedPropertyError SetBoolProperty(PropertyContainerHandle_t ulContainer, ETrackedDeviceProperty prop,
                                          bool bNewValue) {
        return SetProperty(ulContainer, prop, &bNewValue, sizeof(bNewValue), k_unBoolPropertyTag);
    }

    // Common path of the typed setters: wraps the value in a batch of one entry. Size and tag must
    // describe what pvNewValue really points to, because the void pointer hides any mismatch from
    // the compiler.
    ETrackedPropertyError SetProperty(PropertyContainerHandle_t ulContainer, ETrackedDeviceProperty prop,
                                      void *pvNewValue, uint32_t unNewValueSize, PropertyTypeTag_t unTag) {
        PropertyWrite_t batch;
        batch.writeType = PropertyWrite_Set;
        batch.prop = prop;
        batch.pvBuffer = pvNewValue;
        batch.unBufferSize = unNewValueSize;
        batch.unTag = unTag;
        m_pProperties->WritePropertyBatch(ulContainer, &batch, 1);
        return batch.eError;
    }

    // Public because COpenVRDriverContext resets it in Clear, and the accessors hand it to Fetch
    // as the cache slot for the properties interface.
    IVRProperties *m_pProperties;
};

// Interface pointers cached per module; fetched from the context on first use.
class COpenVRDriverContext {
public:
    COpenVRDriverContext() : m_propertyHelpers(nullptr) { Clear(); }

    // Forgets the pointers without releasing anything, as the interfaces belong to the host. The
    // context pointer goes too, so InitServerDriverContext must run again before an accessor can
    // fetch.
    void Clear() {
        m_pContext = nullptr;
        m_pServerDriverHost = nullptr;
        m_pSettings = nullptr;
        m_pDriverLog = nullptr;
        m_pDriverManager = nullptr;
        m_pResources = nullptr;
        m_pDriverInput = nullptr;
        m_propertyHelpers.m_pProperties = nullptr;
    }

    // Takes the cache slot by reference, so a fetched pointer is stored in the member itself. A
    // null result leaves the slot empty, and the next call asks the host again. m_pContext must be
    // set whenever the slot is empty.
    template <typename T>
    T *Fetch(T *&cached, const char *version) {
        if (!cached) {
            EVRInitError eError;
            // Correct only if T is the class that the version string names; the accessors below
            // keep each member paired with its own constant. Failure shows as a null pointer, and
            // eError is not passed on.
            cached = static_cast<T *>(m_pContext->GetGenericInterface(version, &eError));
        }
        return cached;
    }

    IVRDriverContext *m_pContext;
    IVRServerDriverHost *m_pServerDriverHost;
    IVRSettings *m_pSettings;
    IVRDriverLog *m_pDriverLog;
    IVRDriverManager *m_pDriverManager;
    IVRResources *m_pResources;
    IVRDriverInput *m_pDriverInput;
    // Held by value, so VRProperties can return its address whether or not the interface inside
    // has been fetched.
    CVRPropertyHelpers m_propertyHelpers;
};

// A static inside an inline function gives the source files of one module a single shared object,
// built on first use. The accessors and the init and cleanup functions all work on it.
inline COpenVRDriverContext &OpenVRInternal_ModuleServerDriverContext() {
    static COpenVRDriverContext s_context;
    return s_context;
}

// Returns a reference to the stored pointer, so an assignment through it replaces the context but
// leaves interfaces cached from the previous one in place.
inline IVRDriverContext *&VRDriverContext() { return OpenVRInternal_ModuleServerDriverContext().m_pContext; }

inline IVRServerDriverHost *VR_CALLTYPE VRServerDriverHost() {
    COpenVRDriverContext &c = OpenVRInternal_ModuleServerDriverContext();
    return c.Fetch(c.m_pServerDriverHost, IVRServerDriverHost_Version);
}

inline IVRSettings *VR_CALLTYPE VRSettings() {
    COpenVRDriverContext &c = OpenVRInternal_ModuleServerDriverContext();
    return c.Fetch(c.m_pSettings, IVRSettings_Version);
}

// Returns the helper object, never null, even when the host lacks properties.
inline CVRPropertyHelpers *VR_CALLTYPE VRProperties() {
    COpenVRDriverContext &c = OpenVRInternal_ModuleServerDriverContext();
    // The result is ignored because Fetch has already written it into the helper through the
    // reference.
    c.Fetch(c.m_propertyHelpers.m_pProperties, IVRProperties_Version);
    return &c.m_propertyHelpers;
}

// Shares its cache slot with VRProperties. Unlike that function it can return null, so this is the
// one to use for testing whether the host offers properties.
inline IVRProperties *VR_CALLTYPE VRPropertiesRaw() {
    COpenVRDriverContext &c = OpenVRInternal_ModuleServerDriverContext();
    return c.Fetch(c.m_propertyHelpers.m_pProperties, IVRProperties_Version);
}

inline IVRDriverLog *VR_CALLTYPE VRDriverLog() {
    COpenVRDriverContext &c = OpenVRInternal_ModuleServerDriverContext();
    return c.Fetch(c.m_pDriverLog, IVRDriverLog_Version);
}

inline IVRDriverManager *VR_CALLTYPE VRDriverManager() {
    COpenVRDriverContext &c = OpenVRInternal_ModuleServerDriverContext();
    return c.Fetch(c.m_pDriverManager, IVRDriverManager_Version);
}

inline IVRResources *VR_CALLTYPE VRResources() {
    COpenVRDriverContext &c = OpenVRInternal_ModuleServerDriverContext();
    return c.Fetch(c.m_pResources, IVRResources_Version);
}

// InitServerDriverContext does not request this interface, so its absence first shows here, as
// null.
inline IVRDriverInput *VR_CALLTYPE VRDriverInput() {
    COpenVRDriverContext &c = OpenVRInternal_ModuleServerDriverContext();
    return c.Fetch(c.m_pDriverInput, IVRDriverInput_Version);
}

// Prepares the accessors for a new context and requests the basic interfaces early, so that a host
// lacking one fails at start-up. On failure the context and the pointers fetched so far stay
// stored until the next Clear.
inline EVRInitError InitServerDriverContext(IVRDriverContext *pContext) {
    COpenVRDriverContext &c = OpenVRInternal_ModuleServerDriverContext();
    // Must precede the assignment, since Clear also nulls m_pContext. It also drops pointers from
    // an earlier context, which Fetch would otherwise keep returning.
    c.Clear();
    c.m_pContext = pContext;
    // Short-circuits: the first missing interface stops the requests.
    if (!VRServerDriverHost() || !VRSettings() || !VRProperties() || !VRDriverLog() || !VRDriverManager() ||
        !VRResources())
        return VRInitError_Init_InterfaceNotFound;
    // Success vouches for the host, settings, log, manager and resources interfaces. It says
    // nothing about properties, because VRProperties returns a non-null helper either way, nor
    // about driver input.
    return VRInitError_None;
}

// Call this last during cleanup: log or host calls made afterwards would find no context.
inline void CleanupDriverContext() { OpenVRInternal_ModuleServerDriverContext().Clear(); }

}  // namespace vr

// Contains a return statement, so it fits only in a function that returns vr::EVRInitError,
// typically the provider's Init. On success execution continues after it; the braces keep eError
// out of the surrounding scope.
#define VR_INIT_SERVER_DRIVER_CONTEXT(pContext)                          \
    {                                                                    \
        vr::EVRInitError eError = vr::InitServerDriverContext(pContext); \
        if (eError != vr::VRInitError_None)                              \
            return eError;                                               \
    }

// The semicolon is part of the macro, so writing another after it adds an empty statement, which
// breaks an unbraced if/else.
#define VR_CLEANUP_SERVER_DRIVER_CONTEXT() vr::CleanupDriverContext();
