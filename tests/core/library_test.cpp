// The shared library exports the C entry points that hosts call by name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#if defined(VUSK_SANITIZE_ADDRESS)
// This binary links the engine's areas and then loads the shared library
// built from the same objects: every class is present twice on purpose,
// which clang's AddressSanitizer would report as an ODR violation.
extern "C" const char* __asan_default_options() { return "detect_odr_violation=0"; }
#endif

// Looks up every listed name by string at run time, as a host does, so a function that is renamed,
// hidden or given a mangled name shows up as missing. Nothing is called and no signature is
// compared: dlsym knows names alone, so a C function whose parameters changed still passes. For
// the entries under their C++ names the parameter types are part of the name, and a changed
// parameter list there makes the lookup fail.
TEST(LibraryExportsTest, CEntryPointsResolveUnmangled) {
    // RTLD_NOW resolves the library's undefined functions before dlopen returns, so a function it
    // needs but cannot find fails the load here and not at some first call. RTLD_LOCAL keeps its
    // symbols from serving objects loaded later. Lookups through the handle still work: they
    // search the library and its dependencies, not this test program, which links the same areas
    // and could otherwise answer in the library's place.
    void* lib = dlopen(vusk_test_library_path(), RTLD_NOW | RTLD_LOCAL);
    // This has to end the test, not merely record a failure: glibc defines RTLD_DEFAULT as a null
    // handle, so the lookups below would then search the test program itself and could succeed
    // without any library. dlerror gives the text of the latest loader error and is evaluated only
    // when the assertion fails, so the reason for a failed load appears in the test output.
    ASSERT_NE(lib, nullptr) << dlerror();
    // The list is kept by hand, so a new export is covered only once its name is added. A comma
    // left out joins two neighbouring literals into one name, which then fails the lookup. In
    // mangled entries a number gives the length of the identifier after it: 6 for quarlo and 9 for
    // timesheet in _ZN6quarlo9timesheetEP10_QuarloJob. The B5cxx11 in one entry is libstdc++'s ABI
    // tag for its newer std::string, so that name depends on the string ABI of the build.
    for (char const* name : {"qz_vwritelog", "_log", "SetLogLevel", "SetLogPrefix", "SetLogFile", "SetLogCallback",
                             "SetShouldRollLog", "StackTrace", "ffmpegLog", "x264Log", "QuarloMalloc", "QuarloFree",
                             "GetFilename", "MonotonicTime", "NukeDir", "IsFile", "memsearch", "TimecodeIsPast",
                             "TimecodeToMS", "MemDebugStartGeneration", "MemDebugReport", "MemDebugTraceback",
                             "CountCores", "GetSHA1HexDigest", "TwisterInit", "GenerateNumbers", "RandomInt",
                             "RandomBytes", "LibVuskInit", "LibVuskCleanup", "FFMPEGLockCallback",
                             "GetDefaultStackSize", "GetPasswordHash", "OldCodecIDToNew", "MakeThumb", "MakeThumbHook",
                             "ScaleAVFrameThumb", "ScaleAVFrameThumbHook", "MakeAVFrameThumb", "ScanForMP2Captions", "PkgSoftware",
                             "PkgVersion", "PkgGitHash", "QZOpenWithHashAndExtraArgs", "QZOpenWithExtraArgs",
                             "QZOpen", "QZOpenWithHash", "QZClose", "QZSetLogLevel", "QZSetLogFile", "QZGetError",
                             "QZGetErrorMessage", "QZGetRemoteConfig", "NewHTTPHandle", "CloseHTTPHandle", "HTTPPost",
                             "HTTPAddHeader", "HTTPDebugLog", "HTTPHeadersIn", "HTTPHeadersOut", "SetDNSTimeout",
                             "S3OpenHandle", "S3CloseHandle", "S3SetHeader", "S3SetBandwidthTimeout", "S3UploadFile",
                             "S3UploadData", "S3DownloadData", "FreeS3Download", "S3HeadersIn", "S3HeadersOut", "S3Delete",
                             "S3MultipartUpload", "FTPUpload", "FTPUploadData", "NewVideoDecoder", "VideoDecoderDecode",
                             "VideoDecoderGetFrame", "VideoDecoderGetFrameAndPTS", "DeleteVideoDecoder", "NewAudioDecoder",
                             "DecodeAudio", "DeleteAudioDecoder", "transcode_command_cleanup", "TranscodeMemory2", "TranscodeMemory3",
                             "TranscodeMemory4", "RepackageSlice", "GetCustomLayout",
                             "DownMix", "DownMix51", "DownMixToChannels", "ConvertS32ToS16",
                             "QZNewJob", "QZCloseJob", "QZCancelJob", "QZUpload", "QZWaitForUpload",
                             "QZWaitForEncode", "QZMalloc", "QZFree",
                             "QZSetVideoInfo", "QZGetVideoInfo", "QZAddAudioTrackInfo", "QZAddCaptionTrack",
                             "QZSendFrame", "QZSendFrameWithOpts", "QZSendFrameWithDolbyMetadata", "QZSendAVFrame",
                             "QZSendAVFrameWithOpts", "QZSendAVFrameWithDolbyMetadata", "QZEndOfData",
                             "QZStartAd", "QZStopAd", "QZShowStart", "QZStartReplacement", "QZStopReplacement",
                             "QZStartBlackout", "QZStopBlackout", "QZPodStart", "QZPodEnd", "QZBoundaryStart",
                             "QZBoundaryEnd", "QZContentStart", "QZReplaceContent", "QZBlackout", "QZFlushBreakMeta",
                             "QZBreakMeta", "QZBreakMetadata", "QZBreakMetaInt", "QZBreakMetaKVS",
                             "QZBreakMetaMetadata", "QZAddMetadata", "QZAddMetadataInt", "QZAddMetaMetadata",
                             "QZAddMetadataJSONFile", "QZAddPermMetadata", "QZSetTimedMeta", "QZAddTimedMeta",
                             "QZSetStatus", "QZSetStatusInt", "QZSetInt", "QZWriteCapture", "QZSetCapture",
                             "QZSetFPS", "QZGetStatus", "QZGetExternalID", "QZQueueUtilization", "QZSetStopCallback",
                             "QZSetScteCallback", "QZSetCaptureCallback", "QZSetProfileCallback", "QZSetSliceDur",
                             "QZSetEncoderWorkers",
                             "QZSetDraloxID", "QZEnablePreview",
                             "QZEnableStaticServer", "QZSetMinNVComputeCapability", "QZGetJobState",
                             "QZGetSourcePath", "QZGetGain", "QZGetGainForTrackAndSubtrack", "QZGetAnalyzePercent",
                             "QZGetSlicePercent", "QZGetEncodePercent", "QZGetExportProgress",
                             "QZGetSecondsCaptured", "QZGetSecondsUploaded", "QZGetSecondsWritten", "QZGetAssetID",
                             "QZSetSourceFile", "QZSetDescription", "QZSetExternalID", "QZSetBreakRanges",
                             "QZSetExportTTMLPath", "QZAddTTML", "QZSetSCCPath", "QZSetPrimaryTrack",
                             "QZSetLanguageCode", "QZSetTrackDescription", "QZSetLibraries", "QZSetAPIPort",
                             "QZSetSSLPort", "QZSetSSLCert", "QZSetContainer", "QZSetChannel", "QZSetTrim",
                             "QZSetAspectRatio", "QZSelectVideoTrack", "QZSetClearDash", "QZSetLowLatency",
                             "QZSetRTMPStrictPaths", "QZSetFmp4Aes128", "QZSetSliceDownloadFailureNonFatal",
                             "QZSetAudioLayout", "QZSetSourceType", "QZSetExpireAge", "QZAddThumb", "QZSetJobType",
                             "QZSelectAudioTrack", "QZAddAudioTrackMix", "QZMixAudioTrack", "QZSetDolbyOnTrack",
                             "QZSetMix", "QZSetGain", "QZSetGainForTrackAndSubtrack", "QZSetDeinterlaceType",
                             "QZSetDeinterlaceFieldOrder", "QZSetDRMMode", "QZGetDeinterlaceType",
                             "QZGetDeinterlaceFieldOrder", "QZGetNoAudio", "QZGetDRMMode", "QZGetDraloxID",
                             "QZSetJobStr", "QZSetJobInt", "QZGetJobInt", "QZGetJobMiscParamsJson", "EncryptData",
                             "DecryptData", "EncryptFileAESCBC128", "DecryptFileAESCBC128",
                             "TestUploadBandwidthBroker", "SetTimecodeConvertCallback",
                             "QZSetMaxRays", "QZSetNielsenEnabled", "QZSetNielsenBreakoutCode", "QZSetNielsenLog",
                             "QZSetNielsenDistributor", "QZGetNielsenEnabled", "QZSetWallclockTagEnabled",
                             "QZSetCapturedTagEnabled", "QZSetMaxBitrate", "QZSetSkipUpload", "QZSetOffset",
                             "QZSetStartupInBlackout", "QZSetInitialBoundary", "QZGetStreamState",
                             "QZValidateLiveEventSettings", "QZGetConst", "QZGetLibvuskFlavor",
                             "QZGetLibvuskBuildFlavor", "GetDiagnosticInfo", "TestNvenc", "GetQuarloHandleForGUI",
                             "DisposeQuarloHandle", "CreateQuarloJobForGUI", "DisposeQuarloJob", "CancelQuarloJob",
                             "WaitForQuarloJob", "ProcessQuarloJobForGUI", "GetQuarloJobStatusForGUI",
                             "SetLogFileFromGUI", "GetQuarloJobVuskID", "GetPoster", "LocalFileSlice", "LocalFileSlice2", "ReassembleSlice",
                             "mg_start", "mg_stop", "mg_read", "mg_write", "mg_printf", "mg_get_header", "mg_get_var",
                             "mg_get_cookie", "mg_get_option", "mg_get_valid_option_names", "mg_modify_passwords_file",
                             "mg_version", "mg_md5", "mg_getsocket", "mg_getsslw", "mg_SSL_read", "mg_SSL_write",
                             // Called by their C++ names.
                             "_Z9PlanarMixPKPKsPsiiPKl", "_Z13QZDeinterlaceP10_QuarloJob", "_Z17QZBreakMetaKVSIntP10_QuarloJobPKci",
                             "_Z15QZSetStatusJsonP10_QuarloJobPKcRN4Json5ValueE",
                             "_Z20GlobalDraloxSettingsv", "_ZN14DraloxSettings13setCStrForKeyEPKcS1_i",
                             "_ZN14DraloxSettings18setSignedIntForKeyElPKci",
                             "_ZN14DraloxSettings20setUnsignedIntForKeyEmPKci", "_ZN14DraloxSettings9intForKeyEPKcl",
                             "_ZN14DraloxSettings10cStrForKeyEPKcS1_", "_ZN14DraloxSettings19registerAliasForKeyEPKcS1_",
                             "_ZNK14DraloxSettings11aliasForKeyEPKcS1_", "_ZN14DraloxSettings17priorityForSourceEi",
                             "_ZN14DraloxSettings15settingsFromEnvEv",
                             "_ZN14DraloxSettings27parseSettingsFromConfigFileEPKc", "_ZNK7SSValue6getIntEv",
                             "_ZNK7SSValue9getStringB5cxx11Ev", "_ZN6quarlo9timesheetEP10_QuarloJob",
                             "_Z25QZGetCameraCaptureOptionsP13_QuarloHandleRN4Json5ValueE",
                             "_Z23QZGetCameraCaptureStuffP13_QuarloHandleRN4Json5ValueE",
                             "_Z23QZGetCameraDraloxEventsP13_QuarloHandleRN4Json5ValueE",
                             "_Z28QZCallCameraDraloxEventStartP13_QuarloHandlePKcS2_RN4Json5ValueE",
                             "_Z26QZCallCameraDraloxEventEndP13_QuarloHandlePKcRN4Json5ValueE"}) {
        // A failure here does not stop the loop, so one run reports each missing name, and
        // streaming the name is what tells them apart, since the expression text is the same on
        // every pass. For a function a null result means that the name was not found. The address
        // is compared and dropped, so no pointer into the library outlives this statement.
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    // Closing comes after the loop because each lookup needs the open handle. It gives back the
    // reference taken by dlopen, after which addresses inside the library may no longer be valid;
    // none was kept. A missing name still leads here, while a failed load returns earlier and
    // leaves no handle to close.
    dlclose(lib);
}
