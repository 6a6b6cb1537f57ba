// The kit layers are added here.
