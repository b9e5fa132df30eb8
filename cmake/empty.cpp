// Keeps a module library valid while its folder holds no sources yet.
