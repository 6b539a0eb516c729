// The parameter block of shaders that need only the size and the mode code.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
}
