// Moving the picture of a graph message from its hardware device into system
// memory, with the message's video description following the picture.
#pragma once

class GraphMessage;

namespace quarlo {

// For a message whose frame holds a decoded picture: downloads it (the frame
// record joins the software census) and returns 0 or the library's error.
// When the video description no longer matches the picture's format or
// hardware frames context, m->vi becomes an updated copy; the shared
// description itself is never changed. 0 for a null m or a frame without a
// picture.
int hw_download(GraphMessage* m);

}  // namespace quarlo
