// The engine library is assembled from its area libraries; this unit only gives it a translation unit of its own.
