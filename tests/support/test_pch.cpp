// Gives the precompiled test header a unit of its own to be built from.
