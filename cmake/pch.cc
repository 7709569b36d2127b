// Compiled only to make the precompiled header of the targets that reuse it.
