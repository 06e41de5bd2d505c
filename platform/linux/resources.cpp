// The resources of the Linux build's modules. Each module carries the
// bytes of its compiled resource file (.res, as the resource compiler writes
// it for the linker) and registers them under its instance handle when it is
// loaded. find_resource walks those bytes as FindResourceW walks a module's
// resource section, and read_dialog_template reads a DLGTEMPLATEEX as
// DialogBoxParamW reads it.
#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "platform/linux/text_codec.h"

namespace portable {
namespace {

// winuser.h values the template reader looks at.
constexpr std::uint32_t ds_setfont = 0x40u;
constexpr std::uint32_t es_multiline = 0x4u;

// A little-endian reader over a byte range that never reads past its end:
// every read of a malformed resource fails with the offset it stopped at.
class ByteReader {
public:
    ByteReader(std::span<const std::uint8_t> bytes, std::size_t at = 0) : bytes_(bytes), at_(at) {}

    bool u16(std::uint16_t& value) {
        if (bytes_.size() < 2 || at_ > bytes_.size() - 2)
            return false;
        value = static_cast<std::uint16_t>(bytes_[at_] | (bytes_[at_ + 1] << 8));
        at_ += 2;
        return true;
    }
    bool u32(std::uint32_t& value) {
        std::uint16_t low = 0, high = 0;
        if (!u16(low) || !u16(high))
            return false;
        value = low | (static_cast<std::uint32_t>(high) << 16);
        return true;
    }
    bool i16(std::int16_t& value) {
        std::uint16_t bits = 0;
        if (!u16(bits))
            return false;
        value = static_cast<std::int16_t>(bits);
        return true;
    }
    bool u8(std::uint8_t& value) {
        if (at_ >= bytes_.size())
            return false;
        value = bytes_[at_++];
        return true;
    }
    // A NUL-terminated UTF-16 text.
    bool sz(std::u16string& text) {
        text.clear();
        for (std::uint16_t unit = 0;;) {
            if (!u16(unit))
                return false;
            if (unit == 0)
                return true;
            text.push_back(static_cast<char16_t>(unit));
        }
    }
    // A text, or 0xFFFF and an ordinal, given as "#ordinal" (the form
    // resource names take in this backend).
    bool sz_or_ord(std::u16string& text) {
        if (bytes_.size() >= 2 && at_ <= bytes_.size() - 2 && bytes_[at_] == 0xFF && bytes_[at_ + 1] == 0xFF) {
            at_ += 2;
            std::uint16_t ordinal = 0;
            if (!u16(ordinal))
                return false;
            const std::string number = std::to_string(ordinal);
            text = u"#";
            text.append(number.begin(), number.end());
            return true;
        }
        return sz(text);
    }
    // Skips to the next multiple of 4 counted from `base`; false past the end.
    bool align4(std::size_t base) {
        at_ = base + (at_ - base + 3) / 4 * 4;
        return at_ <= bytes_.size();
    }
    bool skip(std::size_t count) {
        if (count > bytes_.size() - at_)
            return false;
        at_ += count;
        return true;
    }
    std::size_t at() const { return at_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_;
};

struct Resource {
    std::u16string type, name; // upper case, or "#ordinal"
    std::uint16_t language = 0;
    std::span<const std::uint8_t> data;
};

// The entries of a .res file. Each starts with a RESOURCEHEADER: DataSize and
// HeaderSize (32 bits each), TYPE and NAME (text or ordinal), padding to a
// multiple of 4, DataVersion (32), MemoryFlags (16), LanguageId (16),
// Version (32), Characteristics (32). The data follows the header and is
// padded to a multiple of 4. The file opens with an empty entry (type and
// name 0, no data) that marks it as a 32-bit resource file.
bool read_resource_file(std::span<const std::uint8_t> bytes, std::vector<Resource>& resources, std::string& error) {
    std::size_t entry = 0;
    while (entry < bytes.size()) {
        const std::string where = "the resource entry at byte " + std::to_string(entry);
        ByteReader r(bytes, entry);
        std::uint32_t data_size = 0, header_size = 0;
        Resource resource;
        std::uint32_t data_version = 0;
        std::uint16_t memory_flags = 0;
        if (!r.u32(data_size) || !r.u32(header_size) || !r.sz_or_ord(resource.type) || !r.sz_or_ord(resource.name) ||
            !r.align4(entry) || !r.u32(data_version) || !r.u16(memory_flags) || !r.u16(resource.language)) {
            error = where + " is cut short";
            return false;
        }
        if (header_size < r.at() - entry || header_size > bytes.size() - entry ||
            data_size > bytes.size() - entry - header_size) {
            error = where + " has sizes beyond the end of the file";
            return false;
        }
        resource.type = ascii_upper(resource.type);
        resource.name = ascii_upper(resource.name);
        resource.data = bytes.subspan(entry + header_size, data_size);
        if (entry != 0 || data_size != 0 || resource.type != u"#0")
            resources.push_back(resource);
        // The next entry starts at a multiple of 4.
        entry += header_size + (std::size_t{data_size} + 3) / 4 * 4;
    }
    return true;
}

struct RegisteredModule {
    platform::Instance instance;
    std::string error; // when the bytes are not a resource file
    std::vector<Resource> resources;
};

struct Registry {
    std::mutex mutex;
    std::vector<RegisteredModule> modules;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

} // namespace

platform::Instance module_instance(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0)
        return nullptr;
    return info.dli_fbase;
}

void register_module_resources(platform::Instance instance, std::span<const std::uint8_t> res) {
    RegisteredModule module{instance, {}, {}};
    if (!read_resource_file(res, module.resources, module.error))
        module.resources.clear();
    std::lock_guard lock(registry().mutex);
    registry().modules.push_back(std::move(module));
}

void unregister_module_resources(platform::Instance instance) {
    std::lock_guard lock(registry().mutex);
    std::erase_if(registry().modules, [&](const RegisteredModule& m) { return m.instance == instance; });
}

bool find_resource(platform::Instance instance, std::u16string_view type, std::u16string_view name,
                   FoundResource& result, std::string* error) {
    const std::u16string wanted_type = ascii_upper(type), wanted_name = ascii_upper(name);
    std::string reason = "no resources are registered for this instance handle";
    std::lock_guard lock(registry().mutex);
    for (const RegisteredModule& module : registry().modules) {
        if (module.instance != instance)
            continue;
        if (!module.error.empty()) {
            reason = "the module's resources are not a resource file: " + module.error;
            continue;
        }
        for (const Resource& resource : module.resources) {
            if (resource.type == wanted_type && resource.name == wanted_name) {
                result = {resource.language, resource.data};
                return true;
            }
        }
        reason = "the module's resources hold no resource of type " + utf16_to_utf8_lenient(wanted_type) + " named " +
                 utf16_to_utf8_lenient(wanted_name);
    }
    if (error != nullptr)
        *error = reason;
    return false;
}

bool read_dialog_template(std::span<const std::uint8_t> bytes, DialogTemplate& result, std::string& error) {
    DialogTemplate d;
    ByteReader r(bytes);
    const auto cut_short = [&](const std::string& what) {
        error = "the dialog template ends inside " + what + " (byte " + std::to_string(r.at()) + ")";
        return false;
    };
    // DLGTEMPLATEEX: dlgVer 1, signature 0xFFFF, helpID, exStyle, style,
    // cDlgItems, x, y, cx, cy, then menu, window class and title.
    std::uint16_t version = 0, signature = 0, items = 0;
    if (!r.u16(version) || !r.u16(signature))
        return cut_short("its header");
    if (version != 1 || signature != 0xFFFF) {
        error = "not a DLGTEMPLATEEX (the Linux platform's dialog manager reads no other template form)";
        return false;
    }
    if (!r.u32(d.help_id) || !r.u32(d.ex_style) || !r.u32(d.style) || !r.u16(items) || !r.i16(d.x) || !r.i16(d.y) ||
        !r.i16(d.cx) || !r.i16(d.cy))
        return cut_short("its header");
    std::u16string menu, window_class;
    if (!r.sz_or_ord(menu) || !r.sz_or_ord(window_class) || !r.sz(d.caption))
        return cut_short("its menu, class or caption");
    if (!menu.empty() || !window_class.empty()) {
        error = "dialog menus and window classes are not supported by the Linux platform's dialog manager";
        return false;
    }
    // pointsize, weight, italic, charset, typeface: only with DS_SETFONT.
    d.has_font = (d.style & ds_setfont) != 0;
    if (d.has_font) {
        std::uint8_t italic = 0;
        if (!r.u16(d.font_size) || !r.u16(d.font_weight) || !r.u8(italic) || !r.u8(d.font_charset) ||
            !r.sz(d.font_face))
            return cut_short("its font");
        d.font_italic = italic != 0;
    }

    // DLGITEMTEMPLATEEX, each at a multiple of 4: helpID, exStyle, style, x,
    // y, cx, cy, id (32 bits), window class, title, then the size of the
    // creation data and the data itself.
    for (std::uint16_t i = 0; i < items; ++i) {
        const std::string which = "control " + std::to_string(i);
        DialogControlTemplate c;
        std::uint32_t id = 0;
        std::uint16_t extra = 0;
        if (!r.align4(0) || !r.u32(c.help_id) || !r.u32(c.ex_style) || !r.u32(c.style) || !r.i16(c.x) || !r.i16(c.y) ||
            !r.i16(c.cx) || !r.i16(c.cy) || !r.u32(id) || !r.sz_or_ord(c.class_name) || !r.sz_or_ord(c.text) ||
            !r.u16(extra) || !r.skip(extra))
            return cut_short(which);
        c.id = static_cast<std::int32_t>(id);
        // The predefined classes may be named by their atoms.
        c.class_name = c.class_name == u"#128"   ? u"BUTTON"
                       : c.class_name == u"#129" ? u"EDIT"
                       : c.class_name == u"#130" ? u"STATIC"
                                                 : ascii_upper(c.class_name);
        const auto unsupported = [&](const std::string& what) {
            error = which + ": " + what + " is not supported by the Linux platform's dialog manager";
            return false;
        };
        if (c.class_name == u"BUTTON") {
            switch (c.style & 0xFu) {
            case 0x0: // BS_PUSHBUTTON
            case 0x1: // BS_DEFPUSHBUTTON
                c.kind = ControlKind::push_button;
                break;
            case 0x2: // BS_CHECKBOX
            case 0x3: // BS_AUTOCHECKBOX
            case 0x5: // BS_3STATE
            case 0x6: // BS_AUTO3STATE
                c.kind = ControlKind::check_box;
                break;
            default:
                return unsupported("a button of type " + std::to_string(c.style & 0xFu));
            }
        } else if (c.class_name == u"EDIT") {
            if ((c.style & es_multiline) != 0)
                return unsupported("a multi-line edit box");
            c.kind = ControlKind::edit_box;
        } else if (c.class_name == u"STATIC") {
            switch (c.style & 0x1Fu) {
            case 0x0: // SS_LEFT
            case 0x1: // SS_CENTER
            case 0x2: // SS_RIGHT
            case 0xB: // SS_SIMPLE
            case 0xC: // SS_LEFTNOWORDWRAP
                c.kind = ControlKind::static_text;
                break;
            default:
                return unsupported("a static control of type " + std::to_string(c.style & 0x1Fu));
            }
        } else {
            return unsupported("the control class \"" + utf16_to_utf8_lenient(c.class_name) + "\"");
        }
        d.controls.push_back(std::move(c));
    }
    result = std::move(d);
    error.clear();
    return true;
}

bool find_dialog_template(platform::Instance instance, std::u16string_view name, DialogTemplate& result,
                          std::string* error) {
    constexpr std::u16string_view rt_dialog = u"#5";
    FoundResource found;
    if (!find_resource(instance, rt_dialog, name, found, error))
        return false;
    std::string reason;
    if (!read_dialog_template(found.data, result, reason)) {
        if (error != nullptr)
            *error = utf16_to_utf8_lenient(name) + ": " + reason;
        return false;
    }
    result.name = ascii_upper(name);
    result.language = found.language;
    return true;
}

} // namespace portable
