// Marker files that let a blackout or a program boundary outlive the engine
// process that started it: a restarted host reads them to resume in the
// same state. They live in "/tmp/livedralox", one pair per dralox id; a link
// or anything but a regular file in a marker's place is no marker and is
// left alone (a FIFO never blocks the calls).
#pragma once

#include <string>

// Creates (on) or removes (off) the blackout marker of the id. A marker that
// cannot be written is only logged. Raises Error for the id "__unset__".
void QZSetBlackoutSticky(bool on, std::string id);
// Whether the blackout marker of the id exists. A legacy marker is removed
// and answers false once.
bool QZBlackoutSticky(std::string id);
// Boundary markers are written only while this is on (off at start).
void QZSetBoundaryStickiness(bool on);
// False while boundary stickiness is off. Otherwise true, and type receives
// the marker's text (at most 1023 bytes, up to a NUL) when the marker exists.
bool QZBoundarySticky(std::string id, std::string& type);
// Writes type into the boundary marker while stickiness is on and type is
// not empty; otherwise removes the marker.
void QZSetStickyBoundary(std::string id, std::string type);

namespace quarlo {

// The folder of the markers.
extern char const* const kStickyFolder;
// The id as one file-name component: "*", "/", ".", "~", "\", "<", ">" and
// blanks are spelled out, so no id reaches outside the folder.
std::string sticky_marker_name(std::string const& id);
// Full paths of the two markers of the id (checks the id, creates the folder).
std::string stickyFilePath(std::string const& id);
std::string stickyBoundaryFilePath(std::string const& id);

}  // namespace quarlo
