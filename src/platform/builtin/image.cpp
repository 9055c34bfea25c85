// The "image" set: RGBA images held as resources, decoded with gdk-pixbuf.
#include <gdk-pixbuf/gdk-pixbuf.h>


#include "platform/builtin/builtin.h"
#include "platform/fs.h"

namespace platform {
namespace {

using json = nlohmann::json;

// When the whole argument value is binary, it is taken as the bytes and key is ignored. Otherwise
// args must be an object whose key holds an array of integers from 0 to 255. Example: [0, 255,
// 256] fails at 256, while a null or absent key is reported as missing.
Result<std::vector<uint8_t>> byte_list_arg(const BuiltinCall& call, const std::string& key) {
  if (call.args.is_binary()) return std::vector<uint8_t>(call.args.get_binary().begin(), call.args.get_binary().end());
  auto found = call.args.is_object() ? call.args.find(key) : call.args.end();
  if (!call.args.is_object() || found == call.args.end() || found->is_null()) {
    return make_error("invalid args `" + key + "` for command `" + call.name + "`: command " + call.name +
                      " missing required key " + key);
  }
  if (!found->is_array()) {
    return make_error("invalid args `" + key + "` for command `" + call.name + "`: invalid type: " +
                      describe_json_value(*found) + ", expected a sequence of bytes");
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(found->size());
  for (const auto& item : *found) {
    bool byte = (item.is_number_unsigned() || item.is_number_integer()) && item.get<int64_t>() >= 0 &&
                item.get<int64_t>() <= 255;
    if (!byte) {
      return make_error("invalid args `" + key + "` for command `" + call.name + "`: invalid value: " +
                        describe_json_value(item) + ", expected a byte");
    }
    bytes.push_back(static_cast<uint8_t>(item.get<int64_t>()));
  }
  return bytes;
}

// Adds the image to the shared resource table and replies with its resource id, the handle that
// later commands pass as "rid".
Result<json> store(std::shared_ptr<ImageResource> image) { return json(resource_table().add(std::move(image))); }

// Wraps a read-only accessor: it looks up "rid" in the resource table and fails unless that
// resource is an image. It then replies with whatever read returns.
BuiltinCommand on_image(std::function<json(const ImageResource&)> read) {
  return [read = std::move(read)](const BuiltinCall& call) -> Result<json> {
    ZORLA_TRY(rid, integer_arg(call, "rid"));
    ZORLA_TRY(image, resource_table().get<ImageResource>(rid, "an image"));
    return read(*image);
  };
}

}  // namespace

// The loader is fed the whole buffer at once and then closed to finish decoding. A failure at
// either step comes back as an error carrying the GLib message.
Result<std::shared_ptr<ImageResource>> decode_image(const std::vector<uint8_t>& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  if (!ok) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    // Closing again after a failed write lets the loader release its state before the final unref.
    // The error argument is null because that second error is not wanted.
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return make_error("cannot decode the image: " + text);
  }
  // The pixbuf belongs to the loader, so every pixel is copied out below before the loader is
  // released.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf == nullptr) {
    g_object_unref(loader);
    return make_error("cannot decode the image: no picture in the data");
  }
  auto image = std::make_shared<ImageResource>();
  image->width = static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf));
  image->height = static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf));
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  // Rows may be padded, so each row start is found from the rowstride and not from width times
  // channels.
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  // The size_t cast keeps width * height * 4 from wrapping in 32 bits.
  image->rgba.reserve(size_t{image->width} * image->height * 4);
  for (uint32_t y = 0; y < image->height; ++y) {
    const guchar* row = pixels + static_cast<size_t>(y) * stride;
    for (uint32_t x = 0; x < image->width; ++x) {
      const guchar* pixel = row + static_cast<size_t>(x) * channels;
      // Output is always four bytes per pixel, and an RGB source gets alpha 255. For example, a 2
      // x 1 RGB picture becomes 8 bytes: r,g,b,255,r,g,b,255.
      image->rgba.insert(image->rgba.end(), {pixel[0], pixel[1], pixel[2], alpha ? pixel[3] : guchar{255}});
    }
  }
  g_object_unref(loader);
  return image;
}

Plugin image_command_set() {
  return make_command_set("image", {
      {"new", [](const BuiltinCall& call) -> Result<json> {
         ZORLA_TRY(rgba, byte_list_arg(call, "rgba"));
         ZORLA_TRY(width, integer_arg(call, "width"));
         ZORLA_TRY(height, integer_arg(call, "height"));
         // The range checks come first, so the multiplication only runs with each side at most
         // 65535. For width 2 and height 3, exactly 24 bytes are required.
         if (width == 0 || height == 0 || width > 65535 || height > 65535 || rgba.size() != width * height * 4) {
           return make_error("image data of " + std::to_string(rgba.size()) + " bytes does not fit " +
                             std::to_string(width) + " x " + std::to_string(height) + " RGBA pixels");
         }
         auto image = std::make_shared<ImageResource>();
         image->rgba = std::move(rgba);
         image->width = static_cast<uint32_t>(width);
         image->height = static_cast<uint32_t>(height);
         return store(std::move(image));
       }},
      {"from_bytes", [](const BuiltinCall& call) -> Result<json> {
         ZORLA_TRY(bytes, byte_list_arg(call, "bytes"));
         ZORLA_TRY(image, decode_image(bytes));
         return store(std::move(image));
       }},
      {"from_path", [](const BuiltinCall& call) -> Result<json> {
         ZORLA_TRY(path, text_arg(call, "path"));
         // kMaxImageFileBytes caps how much is read. A read failure is reported with the path
         // quoted as JSON.
         auto bytes = read_regular_file(path, kMaxImageFileBytes);
         if (!bytes) return make_error("cannot read the image file " + json(path).dump() + ": " + bytes.error());
         ZORLA_TRY(image, decode_image(bytes.value()));
         return store(std::move(image));
       }},
      {"rgba", on_image([](const ImageResource& image) { return json(image.rgba); })},
      {"size", on_image([](const ImageResource& image) {
         return json{{"height", image.height}, {"width", image.width}};
       })},
  });
}

}  // namespace platform
