// Placeholder so that a subsystem without sources still yields a library.
