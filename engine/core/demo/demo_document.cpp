/*
 * Holds a complete sample mailbox as JSON text and hands it out through one function. Nothing is
 * parsed or checked here, so a slip in the text compiles and shows only when something reads it.
 * The document has three lists, accounts, mailboxes and threads, with the messages nested inside
 * their thread. Entries refer to each other by id strings: a mailbox names its account and perhaps
 * a parent mailbox, and a thread names its account and the mailboxes it appears in. Ages are given
 * in minutes before now instead of fixed times, so the text itself does not go stale.
 */
#include "core/demo/demo_document.hpp"

namespace velmora {

namespace {

// Keep the ids consistent when editing: a thread lists only mailboxes of its own account, a
// parentId names a mailbox of the same account, and message ids run on across threads. Messages
// stand oldest first, so minutesAgo falls within a thread, as in t1 with 2880, 1500, 300 and 35.
// The largest value, 576000, is 400 days. Flags such as unread and starred appear only where true,
// and attachments have a name and a size but no content. In the raw string a \n stays two
// characters for the JSON reader to decode, and the text must not contain the closing delimiter.
constexpr std::string_view kDocument = R"json({
  "accounts": [
    {"id": "a1", "name": "Ines Varga", "email": "ines.varga@example.com", "provider": "gmail", "color": "oklch(0.68 0.15 250)"},
    {"id": "a2", "name": "Ines Varga", "email": "ines@harbourline.example.org", "provider": "outlook", "color": "oklch(0.72 0.16 150)"}
  ],
  "mailboxes": [
    {"id": "a1-inbox", "accountId": "a1", "name": "Inbox", "role": "inbox"},
    {"id": "a1-starred", "accountId": "a1", "name": "Starred", "role": "starred"},
    {"id": "a1-drafts", "accountId": "a1", "name": "Drafts", "role": "drafts"},
    {"id": "a1-sent", "accountId": "a1", "name": "Sent", "role": "sent"},
    {"id": "a1-archive", "accountId": "a1", "name": "Archive", "role": "archive"},
    {"id": "a1-spam", "accountId": "a1", "name": "Spam", "role": "spam"},
    {"id": "a1-trash", "accountId": "a1", "name": "Trash", "role": "trash"},
    {"id": "a1-travel", "accountId": "a1", "name": "Travel"},
    {"id": "a1-family", "accountId": "a1", "name": "Family"},
    {"id": "a1-family-recipes", "accountId": "a1", "name": "Recipes", "parentId": "a1-family"},
    {"id": "a2-inbox", "accountId": "a2", "name": "Inbox", "role": "inbox"},
    {"id": "a2-drafts", "accountId": "a2", "name": "Drafts", "role": "drafts"},
    {"id": "a2-sent", "accountId": "a2", "name": "Sent Items", "role": "sent"},
    {"id": "a2-archive", "accountId": "a2", "name": "Archive", "role": "archive"},
    {"id": "a2-trash", "accountId": "a2", "name": "Deleted Items", "role": "trash"},
    {"id": "a2-projects", "accountId": "a2", "name": "Projects"},
    {"id": "a2-projects-atlas", "accountId": "a2", "name": "Atlas", "parentId": "a2-projects"},
    {"id": "a2-projects-beacon", "accountId": "a2", "name": "Beacon", "parentId": "a2-projects"}
  ],
  "threads": [
    {
      "id": "t1", "accountId": "a2", "mailboxIds": ["a2-inbox", "a2-projects-atlas"],
      "subject": "Atlas onboarding flow: review before Thursday", "unread": true,
      "messages": [
        {"id": "m1", "from": {"name": "Tomas Lindqvist", "email": "tomas@harbourline.example.org"},
         "to": [{"name": "Ines Varga", "email": "ines@harbourline.example.org"}, {"name": "Priya Raman", "email": "priya@harbourline.example.org"}],
         "body": "Hi both,\n\nThe new onboarding flow for Atlas is up on staging. Could you walk through it before Thursday's review? I'm mostly worried about the second step, where we ask for the team size.\n\nThanks,\nTomas",
         "minutesAgo": 2880},
        {"id": "m2", "from": {"name": "Priya Raman", "email": "priya@harbourline.example.org"},
         "to": [{"name": "Tomas Lindqvist", "email": "tomas@harbourline.example.org"}, {"name": "Ines Varga", "email": "ines@harbourline.example.org"}],
         "body": "Went through it twice. The team-size step feels fine on desktop, but on a narrow window the slider overlaps the help text.\n\nOn Mon, Tomas Lindqvist <tomas@harbourline.example.org> wrote:\n> Hi both,\n>\n> The new onboarding flow for Atlas is up on staging. Could you walk through it before Thursday's review?\n> I'm mostly worried about the second step, where we ask for the team size.",
         "minutesAgo": 1500},
        {"id": "m3", "from": {"name": "Tomas Lindqvist", "email": "tomas@harbourline.example.org"},
         "to": [{"name": "Priya Raman", "email": "priya@harbourline.example.org"}, {"name": "Ines Varga", "email": "ines@harbourline.example.org"}],
         "body": "Good catch, I'll swap the slider for a plain number field. Ines, anything from your side?\n\nOn Tue, Priya Raman <priya@harbourline.example.org> wrote:\n> Went through it twice. The team-size step feels fine on desktop, but on a narrow window the slider overlaps the help text.\n>\n> On Mon, Tomas Lindqvist <tomas@harbourline.example.org> wrote:\n>> Hi both,\n>> The new onboarding flow for Atlas is up on staging.",
         "minutesAgo": 300},
        {"id": "m4", "from": {"name": "Priya Raman", "email": "priya@harbourline.example.org"},
         "to": [{"name": "Ines Varga", "email": "ines@harbourline.example.org"}, {"name": "Tomas Lindqvist", "email": "tomas@harbourline.example.org"}],
         "body": "The number field is live on staging now. Ines, if you can give it a look today we can close this before the review.\n\nOn Wed, Tomas Lindqvist <tomas@harbourline.example.org> wrote:\n> Good catch, I'll swap the slider for a plain number field. Ines, anything from your side?",
         "minutesAgo": 35}
      ]
    },
    {
      "id": "t2", "accountId": "a1", "mailboxIds": ["a1-inbox", "a1-travel"],
      "subject": "Your trip to Porto is confirmed", "starred": true,
      "messages": [
        {"id": "m5", "from": {"name": "Gullwing Travel", "email": "bookings@gullwing.example.net"},
         "to": [{"name": "Ines Varga", "email": "ines.varga@example.com"}],
         "body": "Hello Ines,\n\nYour trip is confirmed. Booking reference: GW-7Q4PZ.\n\nOutbound: Friday 09:40, seat 14A.\nReturn: Monday 18:15, seat 9C.\nHotel: Casa do Rio, three nights, breakfast included.\n\nYour boarding passes, the hotel voucher and the full itinerary are attached.\n\nHave a lovely trip,\nGullwing Travel",
         "attachments": [{"name": "boarding-pass-outbound.pdf", "size": 184320}, {"name": "boarding-pass-return.pdf", "size": 181248}, {"name": "itinerary.pdf", "size": 96768}],
         "minutesAgo": 720}
      ]
    },
    {
      "id": "t3", "accountId": "a1", "mailboxIds": ["a1-inbox", "a1-family"],
      "subject": "Dinner on Saturday?", "unread": true,
      "messages": [
        {"id": "m6", "from": {"name": "Marta Varga", "email": "marta.varga@example.net"},
         "to": [{"name": "Ines Varga", "email": "ines.varga@example.com"}],
         "body": "Are you free on Saturday evening? Dad wants to try the new café by the river. Seven o'clock?",
         "minutesAgo": 4320},
        {"id": "m7", "from": {"name": "Ines Varga", "email": "ines.varga@example.com"},
         "to": [{"name": "Marta Varga", "email": "marta.varga@example.net"}],
         "body": "Seven works! I'll bring dessert.",
         "minutesAgo": 4200}
      ]
    },
    {
      "id": "t4", "accountId": "a2", "mailboxIds": ["a2-inbox"],
      "subject": "Please review the Beacon roadmap", "starred": true, "unread": true,
      "messages": [
        {"id": "m8", "from": {"name": "Ada Okafor", "email": "ada.okafor@harbourline.example.org"},
         "to": [{"name": "Ines Varga", "email": "ines@harbourline.example.org"}],
         "body": "Hi Ines,\n\nAttached is the draft roadmap for Beacon, together with the capacity sheet. Could you review both and add your comments by Friday? The milestones in the second half are the ones I'm least sure about.\n\nBest,\nAda",
         "attachments": [{"name": "beacon-roadmap-draft.pdf", "size": 412672}, {"name": "capacity-plan.xlsx", "size": 58368}],
         "minutesAgo": 1440}
      ]
    },
    {
      "id": "t5", "accountId": "a1", "mailboxIds": ["a1-inbox"],
      "subject": "Fwd: Re: Fwd: Re: Your order #48213-XK from Larkspur Home Goods has shipped and is on its way to the delivery address you gave us",
      "messages": [
        {"id": "m9", "from": {"name": "Larkspur Home Goods", "email": "orders@larkspur.example.com"},
         "to": [{"name": "Ines Varga", "email": "ines.varga@example.com"}],
         "body": "Thank you for your order!\n\nOrder #48213-XK\n1 x Linen table runner, sage: 24.00\n2 x Stoneware mug, speckled: 31.00\nShipping: 4.90\nTotal: 59.90\n\nTrack your parcel here:\nhttps://track.parcelway.example.net/shipments/status?tracking=PW9X4417830021EX&ref=larkspur-home-goods&lang=en&utm_source=transactional&utm_medium=email&utm_campaign=order_shipped_notification_v2&session=3f9a1c7e8b2d4f60a1b2c3d4e5f60718\n\nLarkspur Home Goods",
         "minutesAgo": 10080}
      ]
    },
    {
      "id": "t6", "accountId": "a1", "mailboxIds": ["a1-sent"],
      "subject": "Re: Lease renewal for flat 3B",
      "messages": [
        {"id": "m10", "from": {"name": "Ines Varga", "email": "ines.varga@example.com"},
         "to": [{"name": "Henrik Dahl", "email": "lettings@dahlproperty.example.net"}],
         "body": "Dear Mr Dahl,\n\nThank you for the renewal offer. I'm happy to extend the lease for another twelve months on the terms you describe. I'll sign the copy you sent and return it this week.\n\nKind regards,\nInes Varga",
         "minutesAgo": 576000}
      ]
    },
    {
      "id": "t7", "accountId": "a2", "mailboxIds": ["a2-inbox", "a2-projects-beacon"],
      "subject": "FW: Hosting contract for Beacon",
      "messages": [
        {"id": "m11", "from": {"name": "Noor Haddad", "email": "noor.haddad@harbourline.example.org"},
         "to": [{"name": "Ines Varga", "email": "ines@harbourline.example.org"}],
         "body": "-----Original Message-----\nFrom: Felix Brandt <felix@stratuscloud.example.com>\nSent: Monday 10:12\nTo: Noor Haddad <noor.haddad@harbourline.example.org>\nSubject: Hosting contract for Beacon\n\nHi Noor,\n\nPlease find the revised hosting contract attached. We changed the support hours in section 4 as discussed.\n\nRegards,\nFelix",
         "attachments": [{"name": "hosting-contract-rev2.pdf", "size": 238592}],
         "minutesAgo": 2000}
      ]
    }
  ]
})json";

}  // namespace

// The view points into a string literal, which lives as long as the program, so callers may keep
// it and need not free anything. Every call returns the same text, and turning minutesAgo into
// real times is left to whoever reads it.
std::string_view demoDocument() { return kDocument; }

}  // namespace velmora
