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

#ifdef __cplusplus
extern "C" {
#endif

/* One logged-in session with the service; opaque to hosts. */
typedef struct _QuarloHandle _QuarloHandle;
/* One job made from a login handle; opaque to hosts. */
typedef struct _QuarloJob _QuarloJob;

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

/* 7 when the job's graph recorded an error or the job failed, else 0. */
int QZGetError(_QuarloJob* job);
/* The first error of the job's graph, else the login's last error text, else
 * a name for QZGetError's code ("Unknown error" for 0 and 7). Owned by the
 * engine: valid until the job is closed, or for the login's text until
 * QZClose. */
const char* QZGetErrorMessage(_QuarloJob* job);

/* ---- Remote configuration ---------------------------------------------- */

/* The configuration the service keeps for this dralox id, as "name: value"
 * texts in the order of the names, then a null entry; null on failure (after
 * up to 10 attempts a second apart). Release each entry with QZFree and the
 * array with free. */
char** QZGetRemoteConfig(_QuarloJob* job, const char* draloxId);

#ifdef __cplusplus
}  /* extern "C" */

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
#endif

#endif /* VUSK_DRALOX_H */
