/* The C interface of libvusk-dralox: what a host program calls to log in to
 * the content-management service, run jobs and read their failures back.
 *
 * Result codes. Every call that reports success or failure returns one of:
 *    0  success
 *    1  login refused: the service did not accept the user name and API key
 *    2  an error while logging in (no answer, bad answer, unsupported
 *       authentication type)
 *    3  a file named by the host cannot be opened
 *    4  a bad argument or a call in the wrong state
 *    5  an allocation failed, or a fixed table is full
 *    6  (never a result: the job state "failed")
 *    7  the job's graph failed, or any other failure
 *    8  a frame was refused by the live graph
 *    9  an audio mix or routing request finds no room
 *   -1  a track declaration was refused
 * Calls never let an exception reach the host unless their comment says so.
 *
 * Memory. Texts handed to the host through char** are engine blocks that the
 * host releases with QZFree; texts returned as const char* stay the
 * engine's. */
#ifndef VUSK_DRALOX_H
#define VUSK_DRALOX_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One logged-in session with the service; opaque to hosts. */
typedef struct _QuarloHandle _QuarloHandle;
/* One job made from a login handle; opaque to hosts. */
typedef struct _QuarloJob _QuarloJob;

/* ---- Memory across the boundary ---------------------------------------- */

/* A block of the engine's allocator: texts the engine hands out are such
 * blocks, and frame blocks the engine adopts must be. Null when the block
 * cannot be had (the log says so; there is no job to hold a text). */
void* QZMalloc(size_t len);
/* Releases a block of QZMalloc or a text the engine handed out (null: nothing). */
void QZFree(void* p);

/* ---- Login and logout -------------------------------------------------- */

/* Logs in with a user name and an API key (authType must be 2) under the
 * client name. extraArgs, when not null, is a JSON object (comments allowed)
 * whose members are added to the login; a non-null member "dr" makes the
 * session use the offline failover transport. Blocks for the service calls.
 * Returns 0 with *handle set; 1 login refused, 2 login error, 4 unreadable
 * extra arguments (*handle untouched), 5 or 7 otherwise, with *handle null.
 * On failure *error, when error is not null, receives a text (or null) that
 * the host releases with QZFree; the API key never appears in it. */
int QZOpenWithHashAndExtraArgs(const char* user, const char* apiKey, int authType, const char* clientName,
                               const char* extraArgs, _QuarloHandle** handle, char** error);
int QZOpenWithExtraArgs(const char* user, const char* apiKey, int authType, const char* clientName,
                        const char* extraArgs, _QuarloHandle** handle, char** error);
/* The same without extra arguments. */
int QZOpen(const char* user, const char* apiKey, int authType, const char* clientName, _QuarloHandle** handle,
           char** error);
int QZOpenWithHash(const char* user, const char* apiKey, int authType, const char* clientName,
                   _QuarloHandle** handle, char** error);

/* Logs out: the next login runs the library set-up again; a non-null handle
 * is released (close its jobs first). Never fails. */
void QZClose(_QuarloHandle* handle);

/* ---- Log --------------------------------------------------------------- */

/* Lines below this level (1 debug, 2 normal, 3 error) are not written. */
void QZSetLogLevel(int level);
/* Appends the log to the file at path from now on. Returns 0, or 3 when the
 * file cannot be opened for appending (nothing changes then). */
int QZSetLogFile(const char* path);

/* ---- Errors ------------------------------------------------------------ */

/* 7 when the job's graph recorded an error or the job failed (a live job
 * whose ended graph lost media its frame calls had taken counts as failed,
 * see QZWaitForUpload), else 0. */
int QZGetError(_QuarloJob* job);
/* The first error of the job's graph, else the text of the job's last
 * refused or failed call (every refusal sets its own text; another job of
 * the login never replaces it, a login call of no job does when it comes
 * later), else a name for QZGetError's code ("Unknown error" for 0 and 7).
 * Owned by the engine: valid until the job is closed, or for a login's
 * text until QZClose. */
const char* QZGetErrorMessage(_QuarloJob* job);

/* ---- Remote configuration ---------------------------------------------- */

/* The configuration the service keeps for this dralox id, as "name: value"
 * texts in the order of the names, then a null entry; null on failure (after
 * up to 10 attempts a second apart). Release each entry with QZFree and the
 * array with free. */
char** QZGetRemoteConfig(_QuarloJob* job, const char* draloxId);

/* ---- Jobs -------------------------------------------------------------- */

/* Job states (QZGetJobState): 0 made (a live job stays 0 while it runs),
 * 1 analysing, 2 slicing, 3 encoding (reported only), 4 export or Dolby-add
 * started, 5 done, 6 failed. */

/* A new job of the login, or null when the login has no service client or
 * the job cannot be made. Close it with QZCloseJob before the login. */
_QuarloJob* QZNewJob(_QuarloHandle* handle);
/* Deletes the job and its graph; null is ignored. A job thread still running
 * is waited for first. */
void QZCloseJob(_QuarloJob* job);
/* Aborts the job's graph and waits for it to end; the state becomes 5.
 * Nothing happens to a job without a graph. */
void QZCancelJob(_QuarloJob* job);
/* Stores a copy of the id; an id that is empty or holds "*", "/", ".", "~",
 * a backslash or a blank is stored all the same, with a warning in the log.
 * 0; 4 without a job; 5 when the copy cannot be made. */
int QZSetDraloxID(_QuarloJob* job, const char* id);
/* Switch on the live preview and the static web files of a live job. 0. */
int QZEnablePreview(_QuarloJob* job);
int QZEnableStaticServer(_QuarloJob* job);
/* Accepted and ignored. 0. */
int QZSetMinNVComputeCapability(_QuarloJob* job, int major, int minor);

/* Starts the job. A live job starts as described under Live jobs. With a
 * source path (QZSetSourceFile) it starts a file
 * job on a thread of its own, "QZUpload", which analyses the source, then
 * slices and uploads it; the call returns 0 at once (state 1) and the host
 * polls the state and progress. 4 without a source path, or when the job was
 * already started (the reason in the login's last-error text); 7 when the
 * thread cannot be started. */
int QZUpload(_QuarloJob* job);
/* Waits without a time limit for the file job's thread and then for the
 * job's graph to end (the last slice acknowledged). 0, or 7 when the job or
 * its graph failed (QZGetErrorMessage says why); 4 without a job. A live
 * job ends with 7 also when media its frame calls answered 0 for did not
 * reach a slice (the slice writer dropped windows that missed audio, as
 * after a hole in the host's audio): the text says how much was lost. */
int QZWaitForUpload(_QuarloJob* job);
/* QZWaitForUpload, then, when that gave 0, polls the graph once a second
 * until it reports its encoding done. The same results. */
int QZWaitForEncode(_QuarloJob* job);

/* Jobs on an asset the service already holds as HLS, named by the source
 * path (the playlist URL on the service's content delivery). Each runs on a
 * thread of its own ("QZExport", "QZAddDolby") and returns when the job has
 * ended: 0 (state 4); 4 without a source path or without an asset id in the
 * URL (QZExport with QZSetSkipUpload uses a placeholder id instead); 7 when
 * the service refused the job, the graph failed (state 6) or the service's
 * end call failed (the reason in QZGetErrorMessage).
 * QZExport writes one progressive MP4 (edit offset QZSetOffset, in ms) and
 * uploads it unless QZSetSkipUpload; QZAddDolby adds encrypted E-AC-3
 * renditions, slice by slice. */
int QZExport(_QuarloJob* job);
int QZAddDolby(_QuarloJob* job);

/* ---- Live jobs --------------------------------------------------------- *
 * A job becomes live at its first track declaration (or QZGetVideoInfo),
 * which makes its live graph; declare every track, then start it with
 * QZUpload (no source path), which returns once the graph runs: 0; 4 for a
 * value the graph refuses; 7 when the graph cannot be built or run (the
 * reason in QZGetErrorMessage). Then send frames, call QZEndOfData and wait
 * with QZWaitForUpload for the broker's last acknowledgement. Track calls
 * answer the track's media index, the number frames are sent with, or -1
 * ("Graph already in use" when the job holds another graph; "tracks are
 * declared before QZUpload" once QZUpload has built the job's chain, the
 * compressed-stream declarations included). */

/* What the live calls refuse, and how they answer; every refusal leaves the
 * job's text saying why (QZGetErrorMessage) and keeps nothing of what was
 * refused. An answer of 0 means the frame will be in a slice or counted in
 * the job's drop figures (a frame dropped for a full queue or a backlog is
 * answered 8 instead, with the job's text saying which).
 *   call                  refused                                    answer
 *   QZSetVideoInfo        a pixel format the chain does not convert      -1
 *   QZSetVideoInfo        a size FFmpeg's image functions refuse         -1
 *   QZSetVideoInfo        a picture of more than 256 MiB                 -1
 *   QZSetVideoInfo        a width that splits a packed pixel group       -1
 *   QZAddAudioTrackInfo   a rate or channel count the chain cannot take  -1
 *   QZAddAudioTrackInfo   a layout code below -1                         -1
 *   track declarations    a track once QZUpload has built the chain      -1
 *   QZUpload              a second start of a live job                    4
 *   frame calls           a frame on a track that is not declared         4
 *   frame calls           a frame unlike its track's declaration          4
 *   frame calls           a timestamp outside 0 to 2^42 ticks             8
 *   frame calls           a timestamp behind the last one of its track    8
 *   frame calls           a frame before QZUpload or after QZEndOfData    7
 *   frame calls           a frame dropped for a full queue or a backlog   8
 *   QZSendEncodedFrame    a packet for no declared compressed stream      4
 *   queued break calls    a request when 256 already wait for a frame     5
 *   QZStartAd             an ad break outside 0 to 10800 seconds          4
 *   LiveFLVSendData       a push after a push of 0 bytes                  4
 *   QZWaitForUpload       media taken and then lost by the slices         7
 */

/* The one raw video track: picture size, pixel format (FFmpeg's numbering,
 * e.g. 15 for UYVY422) and sample aspect ratio. -1 for a second one (the
 * job still counts its video as declared); -1 and nothing declared (the
 * reason in QZGetErrorMessage) for a width or height outside 1 to 65535,
 * a pixel format the chain does not convert (one FFmpeg does not know, a
 * hardware format (cuda, vaapi, ...) or one FFmpeg's scaler cannot read),
 * a size FFmpeg's image functions refuse (av_image_check_size2: (8 x width
 * + 1024) x (height + 128) must stay below 2^31), a picture
 * of more than 256 MiB (every 8K picture fits), or a width that splits the
 * pixel groups of a packed format (an odd width for UYVY or YUYV). The
 * compressed-input declaration refuses the same. Every picture is then
 * checked against this declaration. */
int QZSetVideoInfo(_QuarloJob* job, int width, int height, int pixelFormat, int aspectNum, int aspectDen);
/* The declared video track's values through the pointers; -1 without one. */
int QZGetVideoInfo(_QuarloJob* job, int* width, int* height, int* pixelFormat, int* aspectNum, int* aspectDen);
/* A 16-bit interleaved PCM track; -1 for a 32nd one (no graph is made then),
 * and -1 with nothing changed for a rate the chain's loudness analysis
 * does not measure (it takes 8000, 11025, 12000, 16000, 22050, 32000, 44100
 * and 48000 Hz) or a channel count without a standard layout (1 to 8, 16
 * and 24 have one) or a layout code below -1 (-1 the channel count's
 * default, 0 and above the layout choices of the audio stages); the
 * reason, naming the value, in QZGetErrorMessage.
 * The slot's language, description and Dolby flag come from the describing
 * calls made before it. */
int QZAddAudioTrackInfo(_QuarloJob* job, int sampleRate, int channels, int layout);
/* A caption track: kind 0, 2, or any other kind. */
int QZAddCaptionTrack(_QuarloJob* job, int kind);

/* Compressed input: at most one video and one audio stream per job, each
 * declared once by its FFmpeg codec id (and, for video, the pixel format
 * its pictures decode to). The engine decodes the packets itself and feeds
 * the live input as the frame calls do. Declarations answer the track's
 * media index, or -1 when no decoder exists for the codec, it does not
 * open, or the values are no stream or none the track calls above take
 * (the reason in QZGetErrorMessage).
 * Audio reaches the job as 16-bit interleaved samples of the declared
 * channel count (layout 2 for mono, 3 otherwise), stamped with the count of
 * samples sent before; video pictures with the decoded timestamp (a picture
 * not later than the one before is skipped). */
int QZSetEncodedVideoInfo(_QuarloJob* job, int codecId, int width, int height, int pixelFormat, int extradataSize,
                          uint8_t* extradata);
int QZSetEncodedAudioInfo(_QuarloJob* job, int codecId, int sampleFormat, int sampleRate, int channels,
                          int extradataSize, uint8_t* extradata);
/* One compressed packet (the host keeps data) for a declared track: 0 when
 * sent, or when nothing came out of the decoder yet; 4 without a declared
 * stream, for a track that is no declared compressed stream or for an empty
 * packet; 7 when decoding fails (the decoder stays usable) or a decoded
 * frame does not match its declaration (other channels, size or pixel
 * format, or more samples than one packet's buffer holds); otherwise the
 * result of the frame call that refused the decoded frame. The job's
 * QZGetErrorMessage says why for 4 and 7. */
int QZSendEncodedFrame(_QuarloJob* job, int track, uint8_t* data, int size, int64_t pts);

/* Live FLV push: a live job fed an FLV byte stream (as an RTMP server
 * receives it), which the engine demuxes, decodes, slices, encodes and
 * delivers. LiveFLVOpen sets the process log level to 1 (debug), logs in
 * (user and API key), makes the job with the container id and starts it:
 * the result of the start (0, or 7 with the reason in QZGetErrorMessage),
 * the job stored in *job; 1 when the login fails (*job untouched); 7 when
 * the graph cannot be made. The stream is read on the engine's own thread,
 * so the call returns before any byte arrives. */
int LiveFLVOpen(_QuarloJob** job, const char* containerId, const char* user, const char* apiKey);
/* Queues len bytes (0 to 32768, copied): 0. While 64 pushes wait unread
 * (the engine reads them as fast as the job takes the stream in) it waits
 * for room. A len of 0 ends the stream. Nothing is queued on any other
 * result: 4 for a len outside that range, a job without a push, or once the
 * stream has ended; 7 once the job has failed (the reason in
 * QZGetErrorMessage), after which it takes nothing more. */
int LiveFLVSendData(_QuarloJob** job, uint8_t* data, int len);
/* Ends the stream, waits for the job to finish (the broker's last
 * acknowledgement), closes the login and the job: the job's result (0, or
 * 7 when it failed; the job's text, which says why, goes to the log too).
 * A host that wants the text itself ends the stream with a push of 0
 * bytes, waits with QZWaitForUpload (same result), reads QZGetErrorMessage
 * and then closes. Garbage inside the stream is left out up to the next
 * whole tag (pictures up to the next key frame): the window before it ends
 * on its last whole frames, the next one starts after it with a
 * discontinuity, and nothing else is lost. *job must not be used again. */
int LiveFLVClose(_QuarloJob** job);

/* Frame calls. Timestamps count audio samples of the first audio track (a
 * job without audio counts 48 kHz ticks and slices its pictures alone);
 * track is a media index from the track calls. They never wait for room.
 * Results: 0 queued; 4 the job is not live ("Can only be used with live"),
 * or the frame does not match its track's declaration: a track that is not
 * declared, a raw picture shorter than the declared size and pixel format
 * take (or none), audio that is no whole number of 16-bit samples of the
 * declared channels, an FFmpeg frame of another size or pixel format, one
 * without planes, or one for a track other than the video track (the job's
 * QZGetErrorMessage says which; nothing of the frame is kept);
 * 7 the graph failed (QZGetErrorMessage gives its error) or the frame could
 * not be handed over (also after QZEndOfData, or once the graph has ended:
 * nothing reads it then); 8 the graph refused the frame (queue full,
 * backlog, a timestamp out of order, that is behind the last one taken on
 * its audio or video track, or one outside 0 to 2^42 ticks, the times the
 * chain's arithmetic holds: the frame is dropped; the job's
 * QZGetErrorMessage says why). Caption frames may
 * repeat earlier times.
 * Ownership: with copy true the engine copies data and the host keeps its
 * block. With copy false data must be a QZMalloc block: the engine owns it
 * on every result except 4, and frees it itself also when it refuses the
 * frame with 7 or 8; the host frees it only after 4. dolbyMetadata (a
 * QZMalloc block or null) and alternateFrame follow the same rule. */
int QZSendFrame(_QuarloJob* job, int track, uint8_t* data, int length, bool copy, int64_t pts);
/* sourcePts goes with the frame as "original_pts" when the debug overlay is on. */
int QZSendFrameWithOpts(_QuarloJob* job, int track, uint8_t* data, int length, uint8_t flags, bool copy, int64_t pts,
                        int64_t sourcePts);
int QZSendFrameWithDolbyMetadata(_QuarloJob* job, int track, uint8_t* data, int length, uint8_t flags,
                                 void* dolbyMetadata, int dolbyLength, void* alternateFrame, bool copy, int64_t pts);
/* A decoded FFmpeg frame of the video track, of the declared size and pixel
 * format; the host keeps it (the engine references its buffers). */
struct AVFrame;
int QZSendAVFrame(_QuarloJob* job, int track, struct AVFrame* frame, uint8_t flags, int64_t pts);
int QZSendAVFrameWithOpts(_QuarloJob* job, int track, struct AVFrame* frame, uint8_t flags, int64_t pts,
                          int64_t sourcePts);
int QZSendAVFrameWithDolbyMetadata(_QuarloJob* job, int track, struct AVFrame* frame, uint8_t flags,
                                   void* dolbyMetadata, int dolbyLength, void* alternateFrame, int64_t pts);
/* Ends the input of a live job (may wait for room in the graph's queue): 0;
 * 4 ("Can only be used with live") for any other job. */
int QZEndOfData(_QuarloJob* job);

/* ---- Breaks of a live job ---------------------------------------------- *
 * Breaks go to the live graph's break scheduler, which flags the slices.
 * They may be called from another thread than the frame calls. Results: 0;
 * 5 for a queued call when 256 requests wait for the next frame already;
 * 4 "Can only be used with live" for a job that is not live; 4 "Stream is
 * not active" for a timed call before QZUpload has run the graph; 4 with a
 * text for a null text where one is required; 7 for any other failure.
 * A failed call changes nothing.
 *
 * Queued calls know no time: the request waits in the job and the next
 * frame call hands it over at that frame's timestamp (several requests
 * between two frames keep their order). At most 256 requests wait for a
 * frame: a queued call beyond them answers 5 and changes nothing (the
 * job's text says so) until a frame call has taken them. */
/* An ad pod of open length; the next accepted frame also carries
 * "breakDuration" = seconds x the audio sample rate, the estimate of its
 * length. 4 (nothing queued, the job's text says why) for seconds outside
 * 0 to 10800 (three hours); 5 when 256 queued requests already wait for
 * the next frame. */
int QZStartAd(_QuarloJob* job, int seconds);
int QZStopAd(_QuarloJob* job);
/* Content starts; description and external id may be null. */
int QZShowStart(_QuarloJob* job, const char* description, const char* externalId);
int QZStartReplacement(_QuarloJob* job, const char* externalId);
int QZStopReplacement(_QuarloJob* job, const char* description);
int QZStartBlackout(_QuarloJob* job);
int QZStopBlackout(_QuarloJob* job, const char* description);

/* Timed calls: pts and durations are ticks of the audio sample clock (the
 * frames' clock); the request reaches the scheduler at once. QZPodStart,
 * QZContentStart (when it carries it) and QZFlushBreakMeta send and clear
 * the break metadata; QZBoundaryStart sends it as "ad_meta" and keeps it.
 * QZPodStart with a duration above 0 is a pod of that length, else open.
 * QZBoundaryStart keeps only the low 32 bits of the duration for the break
 * and sends "expected_duration" in seconds from the whole value. */
int QZPodStart(_QuarloJob* job, int64_t pts, int64_t duration);
int QZPodEnd(_QuarloJob* job, int64_t pts);
int QZBoundaryStart(_QuarloJob* job, int64_t pts, const char* boundaryType, int64_t duration);
int QZBoundaryEnd(_QuarloJob* job, int64_t pts);
int QZContentStart(_QuarloJob* job, int64_t pts, const char* description, const char* externalId);
int QZReplaceContent(_QuarloJob* job, int64_t pts, int64_t duration, const char* externalId);
int QZBlackout(_QuarloJob* job, int64_t pts);
/* Sends the break metadata alone (no state change) and clears it. */
int QZFlushBreakMeta(_QuarloJob* job, int64_t pts);

/* Break metadata, collected on any job for the next timed call that sends
 * it: member name = text or integer; the KVS forms merge {name: value} into
 * "kvs", QZBreakMetaMetadata into "meta". Always 0 (a null name or text
 * changes nothing). QZBreakMetaKVSInt has C++ linkage (see below). */
int QZBreakMeta(_QuarloJob* job, const char* name, const char* text);
int QZBreakMetadata(_QuarloJob* job, const char* name, const char* text);
int QZBreakMetaInt(_QuarloJob* job, const char* name, int value);
int QZBreakMetaKVS(_QuarloJob* job, const char* name, const char* text);
int QZBreakMetaMetadata(_QuarloJob* job, const char* name, const char* text);

/* ---- Metadata, status values and callbacks ----------------------------- */

/* Metadata the next accepted live frame carries (a file job sends it as
 * "cms_meta" at its start): 0, 4 for a null job, name or text. */
int QZAddMetadata(_QuarloJob* job, const char* name, const char* text);
int QZAddMetadataInt(_QuarloJob* job, const char* name, int64_t value);
/* Merges {name: text} into the member "meta". */
int QZAddMetaMetadata(_QuarloJob* job, const char* name, const char* text);
/* Merges the JSON object of the file (comments allowed): 0; 3 when it
 * cannot be opened, 4 when it does not parse or is not an object (the
 * last-error text stays as it was). */
int QZAddMetadataJSONFile(_QuarloJob* job, const char* path);
/* Metadata every vusk of a live job carries (read once by QZUpload). */
int QZAddPermMetadata(_QuarloJob* job, const char* name, const char* text);

/* Timed ID3 metadata of a file job: "<ms>:<key>=<value>". A key of four
 * characters beginning with 'T' is that text frame, any other key a TXXX
 * frame with that description. 0; 4 "No timestamp specified" without ':',
 * "No <key>=<value> specified" without '='; 7 when the '=' comes before the
 * ':' (nothing is added). */
int QZSetTimedMeta(_QuarloJob* job, const char* text);
/* A TXXX frame at ts (ticks) sent to the running graph at once. */
int QZAddTimedMeta(_QuarloJob* job, int64_t ts, const char* key, const char* value);

/* Host values in the running live graph's status document, as "status_" +
 * name: 0; 4 "Can only be used with live" or "Stream is not active". */
int QZSetStatus(_QuarloJob* job, const char* name, const char* text);
int QZSetStatusInt(_QuarloJob* job, const char* name, int64_t value);

/* Calls on the running graph: 0; 4 "Stream is not active" before the job's
 * graph exists. */
int QZSetInt(_QuarloJob* job, const char* key, int value);
/* Writes out the running trailing UDP capture. */
int QZWriteCapture(_QuarloJob* job);
/* UDP capture to address:port of seconds; trailing starts it now. */
int QZSetCapture(_QuarloJob* job, const char* address, int port, uint8_t trailing, int seconds);
int QZSetFPS(_QuarloJob* job, double fps);
/* The graph's status document as indented JSON, released with QZFree;
 * null without a graph or when nothing answers. */
char* QZGetStatus(_QuarloJob* job);
/* Copies the broker's current external id into buffer, cut to size - 1
 * characters and always ended with a NUL: true; false (buffer untouched)
 * without a graph or an answer, or for a size of 0 or less. */
bool QZGetExternalID(_QuarloJob* job, char* buffer, int size);
/* Fill of the live graph's input queue in whole percent; 0 without one. */
int QZQueueUtilization(_QuarloJob* job);

/* Host callbacks, set before QZUpload (the profile callback also later).
 * They are never called under an engine lock, so they may call back into
 * the job. Stop: the session is to end (a restart break, or a restart asked
 * through the local control interface). SCTE: a solicited blackout of the
 * schedule is due (its id). Capture: a capture was asked through the local
 * control interface (1). These three run on the engine's threads. Profile:
 * the encoding profile text the service handed out, on the delivery's
 * thread; with the failover transport there is no service, and QZUpload
 * itself calls it with the default profile, on the host's thread, before
 * it returns (so does a "profileStr" among the job's settings). 0; 4
 * without a job. A null callback unsets it. */
typedef void (*QZStopCallback)(void);
typedef void (*QZScteCallback)(const char* blackoutId);
typedef void (*QZCaptureCallback)(int what);
typedef void (*QZProfileCallback)(void* user, const char* profile);
int QZSetStopCallback(_QuarloJob* job, QZStopCallback callback);
int QZSetScteCallback(_QuarloJob* job, QZScteCallback callback);
int QZSetCaptureCallback(_QuarloJob* job, QZCaptureCallback callback);
int QZSetProfileCallback(_QuarloJob* job, QZProfileCallback callback, void* user);

/* Slice duration in seconds, 1 to 9: 0; 4 "Slice duration must be less
 * than 10" or "Slice duration must be greater than 0" (unchanged). */
int QZSetSliceDur(_QuarloJob* job, int seconds);
/* Encoder workers (sent when above 0): 0. */
int QZSetEncoderWorkers(_QuarloJob* job, int count);

/* ---- Job status -------------------------------------------------------- */

/* The job's state (see Jobs). A job analysing or slicing is checked against
 * its graph: a failed graph stores 6; an ended graph that has not finished
 * encoding answers 3; an ended graph that has stores 5. 6 for a null job. */
int QZGetJobState(_QuarloJob* job);
/* The source path (owned by the job), or null. */
const char* QZGetSourcePath(_QuarloJob* job);
/* The gain table as JSON text, released with QZFree; null on failure. */
char* QZGetGain(_QuarloJob* job);
/* The gain in decibels; -1.0 for a track above 30 or a sub-track above 1. */
double QZGetGainForTrackAndSubtrack(_QuarloJob* job, size_t track, size_t subTrack);
/* Progress in percent: 0 before the analysis, 100 once the analysis no
 * longer answers; slicing and encoding 0 without a graph or an answer. */
int QZGetAnalyzePercent(_QuarloJob* job);
int QZGetSlicePercent(_QuarloJob* job);
int QZGetEncodePercent(_QuarloJob* job);
/* Writes the export's slices acquired, slice count and upload percent
 * through the non-null pointers and returns 1; 0 without a graph or when the
 * graph does not answer (values written before stay). */
int QZGetExportProgress(_QuarloJob* job, int64_t* slicesAcquired, int64_t* sliceCount, int* progress);
/* Seconds of media captured, uploaded and written; 0 without a graph. */
int64_t QZGetSecondsCaptured(_QuarloJob* job);
int64_t QZGetSecondsUploaded(_QuarloJob* job);
int64_t QZGetSecondsWritten(_QuarloJob* job);
/* Copies the vusk (asset) id into buffer, cut to size - 1 characters and
 * NUL-filled to size bytes; false (buffer untouched) without a graph, an
 * answer, a buffer or a positive size. */
bool QZGetAssetID(_QuarloJob* job, char* buffer, int size);

/* ---- Job settings ------------------------------------------------------ *
 * The setters only store values in the job; the job start turns them into
 * settings of its graph. Results: 0 stored; 4 a bad argument or an unknown
 * name (the reason in the login's last-error text, or in the log where the
 * call says so); 5 a text that cannot be copied, or a full table of audio
 * track slots; 7 any other failure. A refused call changes nothing. Texts
 * are copied; the job releases its copies when it is closed. */

/* Texts. */
int QZSetSourceFile(_QuarloJob* job, const char* path);
int QZSetDescription(_QuarloJob* job, const char* text);
int QZSetExternalID(_QuarloJob* job, const char* text);
int QZSetBreakRanges(_QuarloJob* job, const char* text);
int QZSetExportTTMLPath(_QuarloJob* job, const char* path);
int QZAddTTML(_QuarloJob* job, const char* path, const char* language);
int QZSetSCCPath(_QuarloJob* job, const char* path);
/* Also makes the job add no video track (video track -2). */
int QZSetPrimaryTrack(_QuarloJob* job, const char* assetId);
int QZSetLibraries(_QuarloJob* job, const char* text);
int QZSetAPIPort(_QuarloJob* job, const char* port);
int QZSetSSLPort(_QuarloJob* job, const char* port);
int QZSetSSLCert(_QuarloJob* job, const char* path);
int QZSetContainer(_QuarloJob* job, int type, const char* id);
/* QZSetContainer with type 1. */
int QZSetChannel(_QuarloJob* job, const char* id);

/* Numbers and flags (0 always, 4 without a job). */
int QZSetTrim(_QuarloJob* job, int startMs, int durationMs);
int QZSetAspectRatio(_QuarloJob* job, int numerator, int denominator);
int QZSelectVideoTrack(_QuarloJob* job, int track);
int QZSetClearDash(_QuarloJob* job, int value);
int QZSetLowLatency(_QuarloJob* job, uint8_t flag);
int QZSetRTMPStrictPaths(_QuarloJob* job, uint8_t flag);
int QZSetFmp4Aes128(_QuarloJob* job, uint8_t flag);
int QZSetSliceDownloadFailureNonFatal(_QuarloJob* job, int value);
int QZSetAudioLayout(_QuarloJob* job, int value);
int QZSetSourceType(_QuarloJob* job, int value);
int QZSetExpireAge(_QuarloJob* job, int value);
int QZAddThumb(_QuarloJob* job, const char* prefix, int boxWidth, int boxHeight);
/* Accepted and ignored. */
int QZSetJobType(_QuarloJob* job, int type);

/* Audio track slots. A job has 31 slots (0 to 30); the describing calls
 * write the slot that the next adding call fills, so a host describes a
 * track first and then adds it. With all slots in use the describing calls
 * and QZSelectAudioTrack answer 5, QZAddAudioTrackMix 9 with -1. */
int QZSetLanguageCode(_QuarloJob* job, const char* language);
int QZSetTrackDescription(_QuarloJob* job, const char* text);
int QZSetDolbyOnTrack(_QuarloJob* job);
/* Adds source audio track 0 to 63 as the next slot; 4 outside that range. */
int QZSelectAudioTrack(_QuarloJob* job, int sourceTrack);
/* Adds a mixed output track; its number goes to *outputTrack. */
int QZAddAudioTrackMix(_QuarloJob* job, int* outputTrack);

/* Mixes mono input track 0 to 30 into channel position 0 to 63 of output
 * track 0 to 30 (from QZAddAudioTrackMix). 4 (logged) when a number is out
 * of range, the input is selected or mixed already, or the channel has its
 * input. */
int QZMixAudioTrack(_QuarloJob* job, int outputTrack, int inputTrack, int channel);
/* Routes input channels into the AAC and Dolby outputs of the next slot:
 * "[aac=|dolby=]layout|channel=source[&source...],...", a source being
 * "[track:]channel[@weight]" (channel below 16, weight 0 to 1000). 4 when
 * the text does not parse (logged), 9 when all slots are in use, 5 when
 * memory runs out. */
int QZSetMix(_QuarloJob* job, const char* text);

/* Gains in decibels. QZSetGain takes JSON: a number for every track, or an
 * array of tracks, each a number or a [sub-track 0, sub-track 1] pair;
 * text that is not JSON sets every gain to 0. 4 for an array holding a
 * pair element that is not a number (nothing changes). */
int QZSetGain(_QuarloJob* job, const char* text);
/* 8 for a track above 30 or a sub-track above 1 (nothing changes). */
int QZSetGainForTrackAndSubtrack(_QuarloJob* job, uint64_t track, uint64_t subTrack, double gain);

/* Name tables; 4 for other names (logged), the value unchanged.
 * Deinterlace types (exact): "none", "good", "wasteful", "doubler". Field
 * orders (any case): "auto", "tff", "bff". DRM modes (exact): "none",
 * "skip", "off"; "default", "regular", "normal", "quarlo"; "studio",
 * "studio_drm_required". */
int QZSetDeinterlaceType(_QuarloJob* job, const char* name);
int QZSetDeinterlaceFieldOrder(_QuarloJob* job, const char* name);
int QZSetDRMMode(_QuarloJob* job, const char* name);

/* Getters. */
int QZGetDeinterlaceType(_QuarloJob* job);
int QZGetDeinterlaceFieldOrder(_QuarloJob* job);
uint8_t QZGetNoAudio(_QuarloJob* job);
int QZGetDRMMode(_QuarloJob* job);
/* The job's own text: valid until the next QZSetDraloxID or QZCloseJob. */
const char* QZGetDraloxID(_QuarloJob* job);

/* Settings by key. QZSetJobStr: 0; 4 for an unknown key (logged) or a
 * value that fails its check (the reason in the last-error text); 5 when a
 * text cannot be copied; 7 otherwise. QZSetJobInt: 0 or 4.
 * QZSetJobStr "upgrade_public_key": the PEM public key that self-upgrade
 * packages must be signed with, for the whole process; "" (the default)
 * turns self-upgrades off. */
int QZSetJobStr(_QuarloJob* job, const char* key, const char* value);
int QZSetJobInt(_QuarloJob* job, const char* key, int value);
/* The misc setting named key as an integer; 4 (out untouched) when there is
 * none or it is not a number. */
int QZGetJobInt(_QuarloJob* job, const char* key, int* out);
/* Calls callback once with the misc settings as one line of JSON ending with
 * a line feed ("null" when none was stored), valid during the call. 4 for a
 * null callback. */
typedef void (*QZJobMiscParamsCallback)(void* user, const char* json);
int QZGetJobMiscParamsJson(_QuarloJob* job, QZJobMiscParamsCallback callback, void* user);

/* ---- One-value job settings ------------------------------------------ *
 * Stored in the job like the setters above: 0, or 4 without a job (text
 * setters also 4 for a null text, 5 when the copy cannot be made). */

/* The most rays the job encodes; a negative count is stored as 0 (no limit). */
int QZSetMaxRays(_QuarloJob* job, int useRays);
/* Nielsen watermark scanning: on when enabled is not 0; the breakout code,
 * the logging flag (its low 8 bits) and the distributor text (copied; a job
 * starts with a 48-character default). */
int QZSetNielsenEnabled(_QuarloJob* job, int enabled);
int QZSetNielsenBreakoutCode(_QuarloJob* job, int code);
int QZSetNielsenLog(_QuarloJob* job, int log);
int QZSetNielsenDistributor(_QuarloJob* job, const char* distributor);
/* 1 when Nielsen scanning is on, else 0 (also for a null job). */
int QZGetNielsenEnabled(_QuarloJob* job);
/* ID3 tags of the wall-clock and captured times: sent when above 0. */
int QZSetWallclockTagEnabled(_QuarloJob* job, int enabled);
int QZSetCapturedTagEnabled(_QuarloJob* job, int enabled);
/* Export limits: the maximum bit rate (-1 unset), skipping the upload (the
 * low 8 bits of skip count) and the time offset. */
int QZSetMaxBitrate(_QuarloJob* job, int bitrate);
int QZSetSkipUpload(_QuarloJob* job, int skip);
int QZSetOffset(_QuarloJob* job, int offset);
/* A live job starts in a blackout. */
int QZSetStartupInBlackout(_QuarloJob* job);
/* The type of the live job's initial boundary (copied). */
int QZSetInitialBoundary(_QuarloJob* job, const char* boundary);

/* ---- Library services for hosts ---------------------------------------- */

/* FFmpeg's number for one of the names "AV_CODEC_ID_H264",
 * "AV_CODEC_ID_AAC", "AV_CODEC_ID_MP3", "AV_CODEC_ID_SPEEX",
 * "AV_SAMPLE_FMT_S16", "AV_PIX_FMT_YUV420P" or "PIX_FMT_YUV420P" (exact
 * case), for hosts without FFmpeg's headers; -1 for any other name or null. */
int QZGetConst(const char* name);
/* "dralox" and "RELEASE": static texts, not to be freed. */
const char* QZGetLibvuskFlavor(void);
const char* QZGetLibvuskBuildFlavor(void);

/* ---- Diagnostics and GUI convenience calls ---------------------------- */

/* Prints one support report to standard output and returns its status.
 * mode (exact): "version" the version and build revision texts, 0; "dns"
 * the addresses of the service's public web host and "DNS is functional",
 * 0, or "DNS is NOT functional" (the resolver's text on standard error), -1;
 * "cms" a login test with user and apiKey (client "dralox"): the login's
 * result, or -1 without a network call when either is empty or null (the
 * key is never printed); "system" six lines describing the machine
 * (operating system, processor cores, speed and load over a quarter second,
 * physical and available memory; an unknown figure prints as 0.00 for the
 * speed and -1 for the load and the memory), 0. Any other mode: -1. */
int GetDiagnosticInfo(const char* mode, const char* user, const char* apiKey, int authType);
/* Asks the process's hardware encoder pool for up to 16 H.264 NVENC
 * encoders at once, stops at the first failing request ("Exception hit"
 * when it raised) and prints "Supports N Encoders" to standard error; the
 * encoders go back to the pool. Sets the pool's capacity to 16. */
void TestNvenc(void);

/* A box is a heap cell holding one handle or job pointer; the Dispose calls
 * free it. The calls read only the boxes they handed out and have not
 * disposed of: a disposed box (or any other pointer) counts as an empty one,
 * and disposing of a box waits for the calls using it on other threads.
 * Messages go to standard error. */
/* Logs in (QZOpen, authType 2): the handle box, or null after printing
 * "Unable to log in...". A null or empty user or key is refused without a
 * request. */
_QuarloHandle** GetQuarloHandleForGUI(const char* user, const char* apiKey, const char* clientName);
/* Closes the boxed handle (an emptied box holds none) and frees the box;
 * null is ignored. */
void DisposeQuarloHandle(_QuarloHandle** box);
/* Sets the log level and makes a job with the source file and description;
 * drm 0 sets the DRM mode "skip". When no job can be made it prints
 * "Unable to start job", closes the login, empties handleBox and returns
 * null. */
_QuarloJob** CreateQuarloJobForGUI(_QuarloHandle** handleBox, const char* sourcePath, const char* description,
                                   uint8_t drm, int logLevel);
/* Closes the boxed job (an emptied box holds none) and frees the box; null
 * is ignored. */
void DisposeQuarloJob(_QuarloJob** box);
/* QZCancelJob and QZWaitForUpload on the boxed job; null boxes are ignored. */
void CancelQuarloJob(_QuarloJob** box);
void WaitForQuarloJob(_QuarloJob** box);
/* Starts the boxed job (QZUpload): 1 started; 0 after printing "Unable to
 * upload: <reason>", closing the job and emptying the box. */
int ProcessQuarloJobForGUI(_QuarloJob** box);
/* The job's state (6 for a null or emptied box). *percent: 100 when done,
 * else the slicing or analysing percent, else 0. *errorFlag: 1 when the job
 * failed, and then the error text is copied into message, cut to length - 1
 * characters and always terminated (nothing for length 0 or less). Null
 * pointers are skipped. */
int GetQuarloJobStatusForGUI(_QuarloJob** box, int* percent, uint8_t* errorFlag, char* message, int length);
/* Sends the log to a new file at path (truncated), or to standard error
 * when it cannot be opened (logged); null: to no file. */
void SetLogFileFromGUI(const char* path);
/* QZGetAssetID on the boxed job: 1 copied, 0 not. */
int GetQuarloJobVuskID(_QuarloJob** box, char* buffer, int size);

/* ---- Offline tools -------------------------------------------------------- *
 * Each runs one graph on the calling thread until it ends and returns 0, or 1
 * when the graph failed (the reason is logged). They set the engine's log
 * level to 0 (every line). Slice containers are named by the engine:
 * "%08X.ss", numbered from 00000000 per call. */
#ifndef VUSK_POSTER_COMMAND_DEFINED
#define VUSK_POSTER_COMMAND_DEFINED
/* A poster request: input is the media file; width and height bound the
 * picture in and give its size out; posterTime is in ticks of the decoded
 * frames' clock. output is a malloc'd JPEG of outputLen bytes (0: none) that
 * the caller frees. */
struct PosterCommand {
    const char* input;
    uint8_t reserved0[96];
    uint8_t* output;
    int32_t outputLen;
    int32_t width;
    int32_t height;
    uint32_t reserved1;
    uint32_t posterTime;
};
#endif
/* 1 without a poster: width or height 0 or less (refused before anything
 * runs), no picture at or before posterTime, or none at that size. */
int GetPoster(struct PosterCommand* command);
/* Cuts filename into slices encoded by the profile (JSON text) into outDir
 * (null: the working folder). trimStart and trimDuration count 4-second
 * slices; 0 or less: none. ttmlFile is passed to the graph as "ttml_file". */
int LocalFileSlice(const char* filename, const char* profile, const char* outDir, int trimStart,
                   int trimDuration, const char* ttmlFile);
/* The same without re-encoding the audio, keeping the media between the two
 * pts limits: both above 0 and the end after the start, else 1 and no slice. */
int LocalFileSlice2(const char* filename, const char* profile, const char* outDir, int ptsLimitStart,
                    int ptsLimitEnd);
/* Rebuilds slice number slice into the file ssFilename from sourceInfo, a
 * JSON object: "sources" [{"filename"}...] (the first is primary),
 * "subtitles" {"<media index>": [WebVTT documents]}, "ray_summary"
 * {"hasVideo", "hevc", "w", "h"}. */
int ReassembleSlice(const char* sourceInfo, const char* ssFilename, int slice);


/* ---- In-memory transcode and repackaging --------------------------------- *
 * One received slice (ZEVI) in, the outputs players fetch out, in buffers of
 * the record the host passes. Each call returns 0 on success, 1 when an
 * error was recorded (its texts in the out-info JSON's "errors" array, the
 * host's other keys kept) and 2 when the work did not finish in time (60 s
 * for a transcode, 30 s per ray graph for a repackaging); a call that does
 * not return 0 leaves no output buffer. None raises. The host owns the
 * record and must not touch it while a call runs; it releases the engine's
 * buffers with transcode_command_cleanup. The layout is fixed: 13928 bytes
 * on 64-bit little-endian machines. */
/* "in": the host fills it, the engine reads it. "out": the engine writes it;
 * output buffers come from QuarloMalloc and belong to the record until
 * transcode_command_cleanup. Length fields count bytes (texts without NUL).
 * Per-ray arrays have 32 entries; alternate-audio arrays 31; primary-plus-
 * alternate arrays 32 (entry 0 primary, t + 1 alternate track t); subtitle
 * arrays 64, indexed by media index. */
struct TranscodeCommand {
    char* outInfo;         /* in/out: JSON text; replaced by the engine (host text freed with QuarloFree) */
    uint32_t outInfoLen;   /* out */
    uint32_t reserved0;
    const uint8_t* input;  /* in: the slice to transcode */
    int32_t inputLen;      /* in */
    uint32_t reserved1;
    const uint8_t* rayInputs[32];  /* in: repackaging, the encoded slice of each ray */
    uint32_t rayInputLens[32];     /* in */
    const char* profile;           /* in: encoding profile JSON text */
    uint8_t FPkeys[16][16];        /* in: AES-128 keys for SAMPLE-AES */
    int32_t outputKind;            /* in: 2 = packed audio (ADTS) outputs */
    int32_t amfEnabled;            /* in */
    uint32_t reserved2;
    int32_t thumbnailLen;  /* out */
    uint8_t* thumbnail;    /* out: planar 8-bit YUV 4:2:0 without row padding */
    int32_t thumbnailWidth;
    int32_t thumbnailHeight;
    int32_t thumbnailPixFmt;
    int32_t numRays;  /* out */
    int32_t destLens[32];
    uint8_t* dests[32];  /* out: per ray, TS (or ADTS) segment */
    int32_t FPdestLens[32];
    uint8_t* FPdests[32];  /* out: SAMPLE-AES variant */
    int32_t dashEnabled;   /* in */
    int32_t dashClear;     /* in */
    int32_t dashMediaLens[32];
    uint8_t* dashMedia[32];
    int32_t dashInitLens[32];
    uint8_t* dashInit[32];
    int32_t numDashAudio;  /* out */
    int32_t dashAudioMediaLens[32];
    uint8_t* dashAudioMedia[32];
    int32_t dashAudioInitLens[32];
    uint8_t* dashAudioInit[32];
    int32_t dashVttInitLens[64];
    uint8_t* dashVttInit[64];
    int32_t dashVttLens[64];
    uint8_t* dashVtt[64];
    const char* dashKeys;    /* in: hex, 32 characters per key */
    const char* dashKeyIds;  /* in */
    uint32_t reserved3;
    int32_t cbcsMediaLens[32];
    uint8_t* cbcsMedia[32];
    int32_t cbcsInitLens[32];
    uint8_t* cbcsInit[32];
    int32_t primaryAudioTrack;  /* in */
    int32_t numAltTracks;       /* out: alternate audio tracks of the slice */
    int32_t altTrackLens[31];
    uint8_t* altTracks[31];
    int32_t FPaltTrackLens[31];
    uint8_t* FPaltTracks[31];
    int32_t altSummaryLens[31];
    char* altSummaries[31];
    int32_t dolbyLens[32];
    uint8_t* dolby[32];
    int32_t dolbySummaryLens[32];
    char* dolbySummaries[32];
    int32_t dolby6Lens[32];
    uint8_t* dolby6[32];
    int32_t dolby6SummaryLens[32];
    char* dolby6Summaries[32];
    int32_t primaryAacTrackLen;
    uint8_t* primaryAacTrack;
    int32_t primaryAacSummaryLen;
    char* primaryAacSummary;
    int32_t FPdolbyLens[32];
    uint8_t* FPdolby[32];
    int32_t FPdolbySummaryLens[32];
    char* FPdolbySummaries[32];
    int32_t FPdolby6Lens[32];
    uint8_t* FPdolby6[32];
    int32_t FPdolby6SummaryLens[32];
    char* FPdolby6Summaries[32];
    int32_t dashDolbyInitLens[32];
    uint8_t* dashDolbyInit[32];
    int32_t dashDolbyMediaLens[32];
    uint8_t* dashDolbyMedia[32];
    int32_t dashDolby6InitLens[32];
    uint8_t* dashDolby6Init[32];
    int32_t dashDolby6MediaLens[32];
    uint8_t* dashDolby6Media[32];
    uint64_t vttMask;  /* out: bit i set when vtt[i] was written */
    char* vtt[64];     /* out: per subtitle media index, a NUL-terminated WebVTT document */
    int32_t summaryLens[32];
    char* summaries[32];
    char assetID[36];      /* in: NUL-terminated */
    uint32_t sliceNumber;  /* in */
    uint64_t reserved4;
    double audioGains[31];  /* in: dB, entry 0 primary, t + 1 alternate track t */
    int32_t downmixLayout;  /* in */
    int32_t FPenabled;      /* in */
    uint64_t ifoRayMask;    /* in */
    int32_t ifoInterval;    /* in: seconds, 0 = one per slice */
    int32_t numIFOs;        /* out */
    int32_t ifoLens[32];
    uint8_t* ifos[32];
    int32_t FPifoLens[32];
    uint8_t* FPifos[32];
    int32_t FPifoInitLens[32];
    uint8_t* FPifoInit[32];
    int32_t FPifoMediaLens[32];
    uint8_t* FPifoMedia[32];
    uint8_t captionChannels;  /* out: CEA-608 channels met (bit 0 CC1 .. bit 3 CC4) */
    uint8_t FPiv[16];         /* in: AES-128-CBC IV of SAMPLE-AES and first cbcs IV */
};
#ifndef __cplusplus
typedef struct TranscodeCommand TranscodeCommand;
#endif
/* The slice in input, encoded to every ray of profile: per-ray TS (or ADTS
 * with outputKind 2), FairPlay, fragmented MP4 and DASH audio and WebVTT,
 * E-AC-3 renditions, I-frame indexes, a thumbnail and summaries. */
int TranscodeMemory2(struct TranscodeCommand* command);
/* The same without the Dolby path: the slice's audio is not decoded again. */
int TranscodeMemory3(struct TranscodeCommand* command);
/* TranscodeMemory2 with a work-info JSON text (may be null):
 * "top_ray_summary" {"hasVideo"} and "csp_xform". */
int TranscodeMemory4(struct TranscodeCommand* command, const char* workInfo);
/* The already encoded slice of each ray (rayInputs, rayInputLens) to the
 * packagings besides the clear TS, without decoding: FairPlay TS and ADTS,
 * fragmented MP4, DASH audio and WebVTT, I-frame indexes, summaries. No ray
 * input at all is an error (1, "no input slice"). */
int RepackageSlice(struct TranscodeCommand* command);
/* Releases every output buffer of the record and nulls its pointer; lengths,
 * counts and inputs stay. A null record is ignored. The calls above release
 * and zero every output before they begin, so each claims only what it
 * wrote; a call that fails leaves none. */
void transcode_command_cleanup(struct TranscodeCommand* command);

#ifdef __cplusplus
}  /* extern "C" */

#include <cstdint>
#include <map>
#include <string>

class Error;
namespace Json {
class Value;
}
namespace quarlo {
class Timesheet;
}

/* ---- Calls that raise ---------------------------------------------------- *
 * Unlike every call above, these let the engine's failure reach the host as
 * a C++ exception: the engine's Error, thrown by pointer (catch Error* and
 * delete it; the class is the library's, declared in the engine's
 * core/exception.h), or for QZGetStreamState also the graph's QueryFailed,
 * a std::exception thrown by value. Only C++ hosts can call them. */

extern "C" {
/* The running graph's answer to the question "state" (the break
 * scheduler's). Raises Error without a job or before the job's graph
 * exists, QueryFailed when no component answers. */
int64_t QZGetStreamState(_QuarloJob* job);
/* Prepares a job that serves a live event (the job setting "live_event" is
 * not 0; otherwise it does nothing): it needs an SSL certificate
 * (QZSetSSLCert) and the setting "static_ip", else it raises Error ("ssl_cert
 * is required for live_event", "manual_ip is required for live_event") and
 * changes nothing. It then sets the authenticated port "65010" and the SSL
 * port "65011" where none was set, and turns on the live preview and the
 * static web files. Raises Error for a null job. */
void QZValidateLiveEventSettings(_QuarloJob* job);
}

/* Camera events, for the capture application (C++ linkage). Each makes one
 * call of the login's service client (4000 ms), stores the service's reply
 * in reply as it came, and returns 0. They raise Error for a null or
 * logged-out handle, a null event or dralox id, and when the service does
 * not answer. The engine does not look into the replies: the capture
 * application goes on with an event only when the start's reply holds
 * "correlator". */
/* "dralox/camcapinfo/": the capture options. */
int QZGetCameraCaptureOptions(_QuarloHandle* handle, Json::Value& reply);
/* "camdralox/stuff/": the capture application's settings bundle. */
int QZGetCameraCaptureStuff(_QuarloHandle* handle, Json::Value& reply);
/* "camdralox/events/": the account's live events. */
int QZGetCameraDraloxEvents(_QuarloHandle* handle, Json::Value& reply);
/* "camdralox/<eventId>/start" with "dralox_id" = draloxId. */
int QZCallCameraDraloxEventStart(_QuarloHandle* handle, const char* draloxId, const char* eventId,
                                 Json::Value& reply);
/* "camdralox/<eventId>/end". */
int QZCallCameraDraloxEventEnd(_QuarloHandle* handle, const char* eventId, Json::Value& reply);

namespace quarlo {
/* The timing sheet of the job's graph (valid while the job lives). Raises
 * Error ("... !job->graph") before the job's graph exists. */
Timesheet& timesheet(_QuarloJob* job);
}  // namespace quarlo

/* Sets the deinterlace type "good". 0. (C++ linkage.) */
int QZDeinterlace(_QuarloJob* job);

/* Break metadata {name: value} merged into "kvs", as QZBreakMetaKVS with an
 * integer. 0. (C++ linkage.) */
int QZBreakMetaKVSInt(_QuarloJob* job, const char* name, int value);
/* QZSetStatus with any JSON value (copied). (C++ linkage; it does not raise.) */
int QZSetStatusJson(_QuarloJob* job, const char* name, Json::Value& value);

/* Closes the login held in a variable when the scope ends, and sets the
 * variable to null. Never throws. */
class QZCloseHandle {
public:
    explicit QZCloseHandle(_QuarloHandle*& handle) : handle_(handle) {}
    ~QZCloseHandle() {
        if (handle_ != nullptr) {
            QZClose(handle_);
            handle_ = nullptr;
        }
    }
    QZCloseHandle(const QZCloseHandle&) = delete;
    QZCloseHandle& operator=(const QZCloseHandle&) = delete;

private:
    _QuarloHandle*& handle_;
};

/* ---- Settings store (C++) ------------------------------------------------ *
 * A small key/value store in which every value carries the source it came
 * from. A key may hold many values; a read gives the value of the best-ranked
 * source (the lowest rank; among equal ranks the value added first), or the
 * default. Setting never replaces: an earlier value of a lower rank keeps
 * winning over later ones. Values are never removed. Nothing in the engine's
 * own jobs reads it; it serves hosts and tools. One store is used from one
 * thread at a time. */

/* The source of a value; a lower number ranks higher. 300: the environment. */
typedef int32_t SSSource;

/* One stored value: a number (kinds 1 signed, 2 unsigned) or a text (kind 3). */
struct SSValue {
    enum Kind : int { kSigned = 1, kUnsigned = 2, kText = 3 };
    int64_t i = 0;
    std::string s;
    SSSource source = 0;
    int32_t rank = 0;
    int kind = kSigned;

    /* The number; for a text its leading decimal integer (blanks and a sign
     * allowed, 0 when it does not start with one), after printing a warning
     * line to standard output. An unsigned value above 2^63 - 1 wraps. */
    int64_t getInt() const;
    /* The number in decimal (unsigned for kind 2), or the text. */
    std::string getString() const;
};

class DraloxSettings {
public:
    /* Add a value under key (value first, then key). A null key or text is
     * refused with a log line naming the key, never the value. */
    void setCStrForKey(const char* value, const char* key, SSSource source);
    void setSignedIntForKey(int64_t value, const char* key, SSSource source);
    void setUnsignedIntForKey(uint64_t value, const char* key, SSSource source);

    /* The chosen value of key as a number; def when the key holds nothing
     * (or is null). */
    int64_t intForKey(const char* key, int64_t def);
    /* The chosen value of key as text, or a copy of def when the key holds
     * nothing (null for a null def). The answer lives in a buffer of the
     * calling thread, shared by every store: it stays valid until the same
     * thread calls cStrForKey again (on any store) or ends, whatever other
     * threads read meanwhile. Null when the buffer cannot be allocated
     * (logged). */
    const char* cStrForKey(const char* key, const char* def);

    /* Records alias as the alias of key, replacing an earlier one. */
    void registerAliasForKey(const char* key, const char* alias);
    /* The alias recorded for key, or key itself; name is not used. The
     * answer points into this store (or is key). */
    const char* aliasForKey(const char* name, const char* key) const;

    /* The rank of a source: 500 for 150, 100 for 100, else the source. */
    static int32_t priorityForSource(SSSource source);

    /* Adds, with source 300, "DRALOX_USER" under "DRALOX_USERNAME" and
     * "DRALOX_APIKEY" (or, when that is unset or empty, "DRALOX_PASS") under
     * "DRALOX_APIKEY"; unset or empty variables add nothing. */
    void settingsFromEnv();
    /* Takes a configuration file's text and stores nothing. */
    void parseSettingsFromConfigFile(const char* text);

private:
    std::multimap<std::string, SSValue> values_;
    std::map<std::string, std::string> aliases_;
};

/* The process-wide store; the first call fills it from the environment
 * (settingsFromEnv), later changes of the environment are not seen. */
DraloxSettings& GlobalDraloxSettings();
#endif

#endif /* VUSK_DRALOX_H */
