/*
 * Checks how a chat picture is made, sent, stored and served again. Picture::make keeps the bytes
 * it is given and adds a PNG thumbnail, while attached_picture starts from Base64 text and turns
 * it into a PNG of limited size. The last test stores pictures with real turns in a temporary
 * history database and reads them back by turn id through the chat_image command. There the full
 * picture is preferred, the thumbnail stands in for it, and a turn with neither gets an error
 * text.
 */
#include "chat_images/chat_images.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/digest.h"
#include "base/image.h"
#include "chat_images/commands/commands.h"
#include "chat_window/attached_picture.h"
#include "history/database.h"
#include "history/turn_records.h"
#include "testing/english.h"
#include "testing/jpeg.h"
#include "testing/temp_dir.h"

namespace quimbly::chat_images {
namespace {

// Each test gets a fresh temporary folder, used here as the companion folder that holds the
// history database.
class ChatImagesTest : public testing::EnglishTest {
 protected:
  testing::TempDir dir;
};

// With one opaque colour throughout, scaling by any factor must leave that colour, so checking a
// single pixel of the thumbnail is enough.
image::Picture flat(std::uint32_t width, std::uint32_t height) {
  image::Picture picture = image::Picture::blank(width, height);
  for (std::size_t i = 0; i < picture.rgba.size(); i += 4) {
    picture.rgba[i] = 30, picture.rgba[i + 1] = 140, picture.rgba[i + 2] = 220, picture.rgba[i + 3] = 255;
  }
  return picture;
}

std::string png_of(const image::Picture& picture) { return *image::encode_png(picture); }

// The thumbnail fits the 320 square, up or down, whatever format the picture came in; the given bytes
// are kept as they are.
TEST_F(ChatImagesTest, TheThumbnailFitsThe320Square) {
  struct Case {
    std::string name;
    std::string bytes;
    image::Size thumbnail;
    // How far a colour channel may be off: PNG keeps colours exactly, while JPEG loses a little.
    int tolerance;
  };
  // The longer side becomes 320 and the other follows: 100 × 50 grows by 3.2 to 320 × 160. For 3 ×
  // 1000 the factor 0.32 gives a width of 0.96, which must come out as 1 and not 0.
  const Case cases[] = {
      {"100 × 50 PNG", png_of(flat(100, 50)), {320, 160}, 0},
      {"1000 × 2000 PNG", png_of(flat(1000, 2000)), {160, 320}, 0},
      {"320 × 320 PNG", png_of(flat(320, 320)), {320, 320}, 0},
      {"3 × 1000 PNG", png_of(flat(3, 1000)), {1, 320}, 0},
      {"4000 × 3000 JPEG", testing::jpeg(flat(4000, 3000), 90), {320, 240}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto picture = Picture::make(c.bytes);
    ASSERT_TRUE(picture) << picture.error();
    // The png member holds the given bytes even when they are a JPEG; only the thumbnail is
    // encoded anew.
    EXPECT_EQ(picture->png, c.bytes);
    ASSERT_EQ(image::detect(picture->thumbnail), image::Format::png);
    auto thumbnail = image::decode(picture->thumbnail);
    ASSERT_TRUE(thumbnail) << thumbnail.error();
    EXPECT_EQ((image::Size{thumbnail->width, thumbnail->height}), c.thumbnail);
    const std::uint8_t* middle = thumbnail->pixel(thumbnail->width / 2, thumbnail->height / 2);
    EXPECT_NEAR(middle[0], 30, c.tolerance);
    EXPECT_NEAR(middle[1], 140, c.tolerance);
    EXPECT_NEAR(middle[2], 220, c.tolerance);
    EXPECT_EQ(middle[3], 255);
  }
  EXPECT_EQ(Picture::make("not a picture").error(), "Couldn't read the image");
}

TEST_F(ChatImagesTest, ThePartCarriesTheFullPictureInBase64) {
  // The strings are no pictures at all, which shows that part() encodes the bytes without decoding
  // them and leaves the thumbnail out.
  const Picture picture{"full bytes", "thumb"};
  EXPECT_EQ(picture.part(),
            json::Value({{"type", "image"}, {"mimeType", "image/png"}, {"data", digest::base64_encode("full bytes")}}));
}

TEST_F(ChatImagesTest, AnAttachedPictureBecomesAPngOfAtMost1568Pixels) {
  struct Case {
    std::string name;
    std::string base64;
    std::string error;  // empty: a 1568 × 784 picture with a 320 × 160 thumbnail
  };
  // The JPEG shrinks by 0.784, from 2000 × 1000 to 1568 × 784. 15 MiB are 15'728'640 bytes, or
  // 20'971'520 Base64 characters, so the second text is one character too long. That length is not
  // valid Base64 either, yet the size error is the one reported.
  const Case cases[] = {
      {"JPEG", digest::base64_encode(testing::jpeg(flat(2000, 1000), 90)), ""},
      {"over 15 MB", std::string(20'971'521, 'A'), "The image is over 15 MB"},
      {"not Base64", "@@@@", "Invalid image"},
      {"not a picture", digest::base64_encode("hello, world"), "Invalid image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto picture = chat_window::attached_picture(c.base64);
    if (!c.error.empty()) {
      ASSERT_FALSE(picture);
      EXPECT_EQ(picture.error(), c.error);
      continue;
    }
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(image::detect(picture->png), image::Format::png);
    EXPECT_EQ(*image::dimensions(picture->png), (image::Size{1568, 784}));
    EXPECT_EQ(*image::dimensions(picture->thumbnail), (image::Size{320, 160}));
  }
}

// Through the history's own writing of a turn, on a real database file.
TEST_F(ChatImagesTest, ChatImageServesTheFullPictureElseTheThumbnail) {
  clock::TestClock clock{1'767'225'600'000};
  const Picture picture{"full-png", "thumb-png"};
  auto turn = [&](const Picture* with) {
    auto begun = history::begin_topic_turn(dir.path(), clock, "a", "q", clock.now_ms(), history::TopicChoice::automatic(), with);
    // EXPECT and not ASSERT, because an ASSERT returns without a value and this lambda must return
    // the id.
    EXPECT_TRUE(begun) << begun.error();
    return begun->id;
  };
  const std::int64_t full = turn(&picture);
  const std::int64_t thumbnail_only = turn(&picture);
  const std::int64_t without = turn(nullptr);
  {
    auto db = history::open(dir.path());
    ASSERT_TRUE(db);
    // Only the full picture's row goes; the thumbnail is kept elsewhere and must still be served.
    // The block closes this connection before the command opens the database itself.
    db->exec("DELETE FROM turn_images WHERE turn=" + std::to_string(thumbnail_only));
  }
  struct Case {
    std::int64_t turn;
    std::string expected;  // the answer, or the error text
    bool ok;
  };
  // A turn without a picture and an id that belongs to no turn get the same answer.
  const Case cases[] = {
      {full, "data:image/png;base64," + digest::base64_encode("full-png"), true},
      {thumbnail_only, "data:image/png;base64," + digest::base64_encode("thumb-png"), true},
      {without, "This image can't be found", false},
      {without + 100, "This image can't be found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.turn);
    auto answer = commands::chat_image(dir.path(), c.turn);
    EXPECT_EQ(answer ? *answer : answer.error(), c.expected);
    EXPECT_EQ(answer.has_value(), c.ok);
  }
  // A companion folder that is a file: the database cannot be opened.
  std::ofstream(dir / "plain-file") << "not a folder";
  // A database that cannot be opened is told apart from a picture that is not there, by a
  // different error text.
  EXPECT_EQ(commands::chat_image(dir / "plain-file", full).error(), "Couldn't read the image");
}

}  // namespace
}  // namespace quimbly::chat_images
